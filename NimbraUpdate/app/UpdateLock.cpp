#include "UpdateLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "AppHelpers.h"

namespace nimbra {

namespace {

std::string ProgramName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? std::string("unknown program") : name;
}

}  // namespace

std::string UpdateLockKey(const std::string& ttyPath, const std::string& fallback) {
    std::error_code ec;
    std::string device = std::filesystem::canonical(ttyPath, ec).string();
    if (ec || device.empty()) return fallback;
    if (device.rfind("/dev/", 0) == 0) device.erase(0, 5);
    for (char& c : device)
        if (c == '/') c = '-';
    return device;
}

UpdateLock::Result UpdateLock::Acquire(const std::string& key, std::string& holder) {
    Release();
    std::string why;
    const std::string folder = PrivateRuntimeFolder(true, &why);
    if (folder.empty()) {
        holder = why;
        return Result::Unavailable;
    }
    std::string name = key;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
    const std::string path = folder + "/nimbra-update-" + name + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        holder = path + ": " + std::strerror(errno);
        return Result::Unavailable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char buffer[256] = {};
        const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
        close(fd);
        if (err != EWOULDBLOCK) {
            holder = path + ": " + std::strerror(err);
            return Result::Unavailable;
        }
        holder = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
        // The holder may not have written its name yet.
        if (holder.empty()) holder = "another program";
        return Result::Held;
    }
    const std::string me = ProgramName() + " (pid " + std::to_string(getpid()) + ")\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
        // The lock holds all the same; only the name is missing for whoever meets it.
    }
    fd_ = fd;
    return Result::Taken;
}

void UpdateLock::Release() {
    if (fd_ < 0) return;
    // Emptied, not removed: removing races with a run that has just opened it.
    if (ftruncate(fd_, 0) != 0) {
    }
    close(fd_);
    fd_ = -1;
}

}  // namespace nimbra
