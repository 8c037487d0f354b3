// The run log FlightMsg_<port>.txt: written once at the end of a run, into the
// program's folder when it can be written there, else into the user's state folder.
#include "RunLog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::flash {
namespace {

thread_local std::string t_logPath;

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A new file beside the log's name that nobody else can have prepared: O_EXCL
// neither opens an existing file nor follows a symlink. The mode is a plain
// create's (0666 less the umask), as the log always had.
int CreateTemporary(const std::string& folder, const std::string& name, std::string* temp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%x.%x.%llx", static_cast<unsigned>(::getpid()), counter++,
                      static_cast<unsigned long long>(now));
        *temp = folder + "/." + name + suffix;
        const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes `text` as `folder`/`name` through a temporary file renamed over the name:
// whatever lies at the name (a planted symlink included) is replaced, never followed.
bool WriteReplacing(const std::string& folder, const std::string& name, const std::string& text) {
    std::string temp;
    const int fd = CreateTemporary(folder, name, &temp);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text);
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// mkdir that accepts an existing folder only when it is a real folder of this user,
// closed to the group and others.
bool PrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates the parents of the state folder as needed (private, as XDG asks); they
// may be the user's own existing folders with any mode.
bool Parents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string exe(path, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG: a relative value is invalid and is ignored.
    if (state && state[0] == '/') return std::string(state) + "/nimbra-update";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/nimbra-update";
    return {};
}

bool SystemFolder(const std::string& folder) { return folder == "/usr" || folder.rfind("/usr/", 0) == 0; }

std::string WriteRunLog(const std::string& text, int port, const std::string& programFolder,
                        const std::string& stateFolder) {
    char name[32];
    std::snprintf(name, sizeof name, "FlightMsg_%d.txt", port);
    if (!programFolder.empty() && !SystemFolder(programFolder) && WriteReplacing(programFolder, name, text))
        return programFolder + "/" + name;
    if (!stateFolder.empty() && stateFolder[0] == '/' && Parents(stateFolder) && PrivateFolder(stateFolder) &&
        WriteReplacing(stateFolder, name, text))
        return stateFolder + "/" + name;
    return {};
}

void WriteFlightMsg(const std::string& log, int port) {
    t_logPath = WriteRunLog(log, port, ProgramFolder(), StateFolder());
}

void ClearRunLogPath() { t_logPath.clear(); }

const std::string& RunLogPath() { return t_logPath; }

}  // namespace nimbra::flash
