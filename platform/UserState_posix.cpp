/*
 * Decides where a run keeps its records and makes that folder private to the user who owns them.
 * InvokingUserState collects the effective uid, SUDO_UID, SUDO_GID and the invoking user's home
 * from the user database. It hands them to ChooseStateHome, which keeps the process's own state
 * folder unless root runs for another user. EnsureFolderOf then creates the chosen path, making
 * each missing part 0700 and handing it to that user, and checks the final folder. FolderCouldBeOf
 * asks the same questions without creating anything, and GiveTo hands one file over.
 */
#include "platform/UserState.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/ProgramFolder.h"

namespace nimbra::platform {

namespace {

// Accepts only a whole non-negative decimal number: "1000" gives 1000, while "", "12x", "-1" or a
// value that overflows long fail and leave `id` unchanged.
bool ReadId(const char* text, long* id) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) return false;
    *id = v;
    return true;
}

}  // namespace

StateHome ChooseStateHome(long euid, const char* sudoUid, const char* sudoGid, const std::string& sudoHome,
                          const std::string& ownFolder, std::string* why) {
    StateHome home;
    long uid = -1, gid = -1;
    // The process keeps its own folder and ids of -1 when it is not root, when SUDO_UID is unset
    // or unreadable, or when SUDO_UID names root itself.
    if (euid != 0 || !ReadId(sudoUid, &uid) || uid == 0) {
        home.folder = ownFolder;
        return home;
    }
    // An unreadable SUDO_GID leaves gid -1, which the chown calls later pass on as "group
    // unchanged".
    if (!ReadId(sudoGid, &gid)) gid = -1;
    // No folder at all rather than root's own: a missing or relative home returns an empty folder
    // together with the reason.
    if (sudoHome.empty() || sudoHome[0] != '/') {
        if (why) *why = "the home folder of the user who ran sudo (uid " + std::to_string(uid) + ") is not known";
        return home;
    }
    // For SUDO_UID 1000 with home /home/u1000, the folder becomes
    // /home/u1000/.local/state/nimbra-update, owned by uid 1000.
    home.folder = sudoHome + "/.local/state/nimbra-update";
    home.uid = uid;
    home.gid = gid;
    return home;
}

StateHome InvokingUserState(std::string* why) {
    const char* sudoUid = std::getenv("SUDO_UID");
    std::string sudoHome;
    long uid = -1;
    // The user database is asked only under the same conditions that send ChooseStateHome down its
    // sudo branch.
    if (geteuid() == 0 && ReadId(sudoUid, &uid) && uid != 0) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found &&
            found->pw_dir) {
            struct stat st {};
            // A user without a home of their own (nobody's /nonexistent) gets no
            // folder made for them by root.
            if (::stat(found->pw_dir, &st) == 0 && S_ISDIR(st.st_mode)) sudoHome = found->pw_dir;
        }
    }
    return ChooseStateHome(static_cast<long>(geteuid()), sudoUid, std::getenv("SUDO_GID"), sudoHome,
                           UserStateFolder(why), why);
}

bool EnsureFolderOf(const std::string& path, long uid, long gid, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = path + ": " + reason;
        return false;
    };
    const uid_t owner = uid >= 0 ? static_cast<uid_t>(uid) : ::geteuid();
    // `give` is set only when the folder is made for a user other than the one running, so a run
    // working for itself changes no owner.
    const bool give = uid >= 0 && static_cast<uid_t>(uid) != ::geteuid();
    if (path.empty() || path[0] != '/') return refuse("not an absolute path");
    // Parents as needed, private as XDG asks; what is made for another user is theirs.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) {
            // EEXIST is tolerated, so a folder made by someone else between the stat and the mkdir
            // does not fail the call.
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return refuse(part == path ? std::strerror(errno) : part + ": " + std::strerror(errno));
            // Only parts made here are handed over; parents that already existed keep their
            // owners.
            if (give && ::lchown(part.c_str(), owner, gid >= 0 ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1)) != 0)
                return refuse(part == path ? std::strerror(errno) : part + ": " + std::strerror(errno));
        }
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    // lstat, not stat, so that a symlink to a directory is refused rather than followed.
    if (::lstat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse(S_ISLNK(st.st_mode) ? "a link, not a folder" : "not a folder");
    if (st.st_uid != owner) return refuse("belongs to another user");
    // Any group or other permission bit refuses the folder: mode 0750 fails and 0700 passes.
    if ((st.st_mode & 077) != 0) return refuse("others may use it (chmod 700 it)");
    return true;
}

bool FolderCouldBeOf(const std::string& path, long uid, std::string* why) {
    auto refuse = [&](const std::string& at, const std::string& reason) {
        if (why) *why = at + ": " + reason;
        return false;
    };
    if (path.empty() || path[0] != '/') return refuse(path, "not an absolute path");
    const uid_t owner = uid >= 0 ? static_cast<uid_t>(uid) : ::geteuid();
    // `there` ends as the folder whose ability to take files, and whose free space, are checked.
    std::string there = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return refuse(path, S_ISLNK(st.st_mode) ? "a link, not a folder" : "not a folder");
        if (st.st_uid != owner) return refuse(path, "belongs to another user");
        if ((st.st_mode & 077) != 0) return refuse(path, "others may use it (chmod 700 it)");
    } else if (errno == ENOENT) {
        // Made when the update needs it: below the nearest folder that is there.
        do {
            there = there.substr(0, there.find_last_of('/'));
            if (there.empty()) there = "/";
        } while (there != "/" && ::stat(there.c_str(), &st) != 0);
        if (::stat(there.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(there, "not a folder");
    } else {
        return refuse(path, std::strerror(errno));
    }
    // A refusal from FolderTakesNewFiles is returned as it stands.
    if (!FolderTakesNewFiles(there, why)) return false;
    struct statvfs fs {};
    // Only a disk with no block left for unprivileged use refuses the folder; a failing statvfs
    // does not.
    if (::statvfs(there.c_str(), &fs) == 0 && fs.f_bavail == 0) return refuse(path, std::strerror(ENOSPC));
    return true;
}

bool GiveTo(const std::string& path, long uid, long gid, std::string* why) {
    // uid -1 means the process's own user, so nothing changes hands.
    if (uid < 0) return true;
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), gid >= 0 ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1)) ==
        0)
        return true;
    if (why) *why = path + ": " + std::strerror(errno);
    return false;
}

}  // namespace nimbra::platform
