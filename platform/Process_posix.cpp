#include "platform/Process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string NameOfProcess(const std::string& pid) {
    const std::string name = FirstLine("/proc/" + pid + "/comm");
    return name.empty() ? pid : pid + " (" + name + ")";
}

// A Unix98 pseudo-terminal's number from its slave device's number (majors 136 to
// 143); -1 for any other device.
int PtyIndex(dev_t rdev) {
    const unsigned maj = major(rdev);
    if (maj < 136 || maj > 143) return -1;
    return static_cast<int>((maj - 136) * 256 + minor(rdev));
}

// Whether the process whose /proc folder is `procDir` holds the master side of
// pseudo-terminal `index` (its fdinfo names the master's "tty-index").
bool HoldsPtyMaster(const std::string& procDir, int index) {
    if (index < 0) return false;
    DIR* fds = opendir((procDir + "/fd").c_str());
    if (!fds) return false;
    bool holds = false;
    while (dirent* f = holds ? nullptr : readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        std::ifstream info(procDir + "/fdinfo/" + f->d_name);
        std::string line;
        while (std::getline(info, line)) {
            if (line.rfind("tty-index:", 0) != 0) continue;
            holds = std::atoi(line.c_str() + 10) == index;
            break;
        }
    }
    closedir(fds);
    return holds;
}

// The device and inode ("fd:01 1234") of the flash library's file as process
// `procDir` has it mapped; empty when it has none. Every program built on that
// library takes the port with a lock, so its brief test-open of a port is no
// reader: another run of the update meets the port's lock or the update lock.
std::string FlashLibraryMapping(const std::string& procDir) {
    std::ifstream maps(procDir + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash == std::string::npos || line.compare(slash + 1, 19, "libKorvatSarnUpdate") != 0) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        if (fields >> range >> perms >> offset >> dev >> inode) return dev + " " + inode;
    }
    return {};
}

// The processes (other than this one and the pty's far end) with a descriptor on
// the character device `rdev` at `device` (its path with links resolved); `sameUser`:
// only those of this user; `skipLockingPrograms`: not the programs built on the
// flash library, as this one is (they lock the port). The descriptors' links are read, not followed: a stat
// through another process's descriptor can hang on a file of a dead network mount.
std::vector<std::string> OpenersOf(const std::string& device, dev_t rdev, bool sameUser, bool skipLockingPrograms) {
    std::vector<std::string> holders;
    const pid_t self = getpid();
    const uid_t me = geteuid();
    const int ptyIndex = PtyIndex(rdev);
    const std::string ownLibrary = skipLockingPrograms ? FlashLibraryMapping("/proc/self") : std::string();
    DIR* proc = opendir("/proc");
    if (!proc) return holders;
    while (dirent* d = readdir(proc)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        if (std::atoi(d->d_name) == self) continue;
        const std::string procDir = std::string("/proc/") + d->d_name;
        struct stat owner {};
        if (sameUser && (stat(procDir.c_str(), &owner) != 0 || owner.st_uid != me)) continue;
        const std::string fdDir = procDir + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;
        bool opened = false;
        char link[PATH_MAX];
        while (dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link);
            if (n > 0 && static_cast<std::size_t>(n) == device.size() && device.compare(0, device.size(), link, n) == 0) {
                opened = true;
                break;
            }
        }
        closedir(fds);
        if (!opened || HoldsPtyMaster(procDir, ptyIndex)) continue;
        if (!ownLibrary.empty() && FlashLibraryMapping(procDir) == ownLibrary) continue;
        holders.push_back(NameOfProcess(d->d_name));
    }
    closedir(proc);
    return holders;
}

}  // namespace

namespace {
// The device behind `path` with its links resolved ("/dev/pts/5"); empty for what is
// not a character device.
std::string DevicePath(const std::string& path, dev_t* rdev) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return {};
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return {};
    *rdev = target.st_rdev;
    return resolved;
}
}  // namespace

std::vector<std::string> OtherOpeners(const std::string& path) {
    dev_t rdev = 0;
    const std::string device = DevicePath(path, &rdev);
    return device.empty() ? std::vector<std::string>{} : OpenersOf(device, rdev, true, true);
}

std::string ProgramName() {
    const std::string name = FirstLine("/proc/self/comm");
    return name.empty() ? std::string("unknown program") : name;
}

long ProcessId() { return static_cast<long>(getpid()); }

FileLock::Result FileLock::Acquire(const std::string& path, const std::string& owner, std::string& text) {
    Release();
    // A holder removes the file as it lets go; a lock won on a file that is no longer
    // at the name guards nothing, so the open starts again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            text = path + ": " + std::strerror(errno);
            return Result::Unavailable;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char buffer[256] = {};
            ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
            // A holder that has just won the lock writes its name a moment later.
            for (int wait = 0; n <= 0 && err == EWOULDBLOCK && wait < 20; ++wait) {
                usleep(5000);
                n = pread(fd, buffer, sizeof buffer - 1, 0);
            }
            close(fd);
            if (err != EWOULDBLOCK) {
                text = path + ": " + std::strerror(err);
                return Result::Unavailable;
            }
            text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
            return Result::Held;
        }
        struct stat mine {}, named {};
        if (fstat(fd, &mine) != 0 || lstat(path.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
            mine.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        if (ftruncate(fd, 0) != 0 ||
            pwrite(fd, owner.data(), owner.size(), 0) != static_cast<ssize_t>(owner.size())) {
            // The lock holds all the same; only the name is missing for whoever meets it.
        }
        native_ = fd;
        path_ = path;
        return Result::Taken;
    }
    text = path + ": replaced again and again while it was being locked";
    return Result::Unavailable;
}

void FileLock::Release() {
    if (native_ == -1) return;
    unlink(path_.c_str());
    close(static_cast<int>(native_));
    native_ = -1;
    path_.clear();
}

bool FileLock::Held(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The kernel's table of locks: "N: FLOCK ADVISORY WRITE pid maj:min:inode start end".
        std::ifstream locks("/proc/locks");
        std::string line;
        const std::string self = std::to_string(getpid());
        while (!held && std::getline(locks, line)) {
            std::istringstream ls(line);
            std::string id, type, mode, rw, pid, where;
            if (!(ls >> id >> type) || type == "->") continue;  // waiters hold nothing
            if (type != "FLOCK" || !(ls >> mode >> rw >> pid >> where) || pid == self) continue;
            unsigned maj = 0, min = 0;
            unsigned long ino = 0;
            if (std::sscanf(where.c_str(), "%x:%x:%lu", &maj, &min, &ino) != 3) continue;
            held = ino == st.st_ino && makedev(maj, min) == st.st_dev;
        }
    }
    if (held) {
        char buffer[256] = {};
        const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
        text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    close(fd);
    return held;
}

std::vector<std::string> ProcessesHolding(const std::string& path) {
    std::vector<std::string> holders;
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return holders;
    const pid_t self = getpid();

    // Locks: "N: FLOCK ADVISORY WRITE pid maj:min:inode start end".
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream ls(line);
        std::string id, type, mode, rw, pid, where;
        if (!(ls >> id >> type)) continue;
        if (type == "->") ls >> type;  // a waiting lock
        if (!(ls >> mode >> rw >> pid >> where)) continue;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &maj, &min, &ino) != 3) continue;
        if (ino != target.st_ino || makedev(maj, min) != target.st_dev) continue;
        if (pid == std::to_string(self)) continue;
        holders.push_back(NameOfProcess(pid));
    }
    if (!holders.empty()) return holders;

    // Without a lock: whoever has the device open (the far end of a pty aside).
    dev_t rdev = 0;
    const std::string device = DevicePath(path, &rdev);
    return device.empty() ? holders : OpenersOf(device, rdev, false, false);
}

PortProbe ProbePort(const std::string& path) {
    PortProbe probe;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno;
        close(fd);  // closing drops our lock too
        // Free of locks, but read by another program all the same.
        if (err == 0 && !OtherOpeners(path).empty()) err = EBUSY;
    }
    if (err == 0) return probe;
    probe.error = err;
    probe.errorText = std::strerror(err);
    probe.userErrorText = probe.errorText;
    if (err == ENOENT || err == ENXIO || err == ENODEV) {
        // The device has gone (unplugged, or a bus link whose tty is no more).
        probe.kind = PortProbe::Absent;
    } else if (err == EACCES || err == EPERM) {
        probe.kind = PortProbe::Permission;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            if (struct group* g = getgrgid(st.st_gid)) probe.group = g->gr_name;
        }
    } else if (err == EBUSY || err == EWOULDBLOCK) {
        probe.kind = PortProbe::HeldElsewhere;
    } else {
        probe.kind = PortProbe::Other;
    }
    return probe;
}

std::string DeviceKey(const std::string& path, const std::string& fallback) {
    std::error_code ec;
    std::string device = std::filesystem::canonical(path, ec).string();
    if (ec || device.empty()) return fallback;
    if (device.rfind("/dev/", 0) == 0) device.erase(0, 5);
    for (char& c : device)
        if (c == '/') c = '-';
    return device;
}

}  // namespace nimbra::platform
