// Log records as datagrams on a Unix socket "Skelmor" in the user's runtime folder.
#include "platform/LogTransport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

// Fills a Unix socket address for `path` and is false when the path and its terminating NUL do not
// fit in sun_path; a path exactly as long as sun_path is refused, since the NUL needs one more
// byte.
bool Address(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string RuntimeFolder() {
    // XDG: a relative value is invalid and is ignored (it would name a folder
    // below wherever the program was started).
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // Any absolute value is taken as it stands; whether it is usable is checked later by
    // PrivateRuntimeFolder.
    if (xdg && xdg[0] == '/') return xdg;
    return "/tmp/nimbra-" + std::to_string(getuid());
}

std::string PrivateRuntimeFolder(bool create, std::string* why) {
    const std::string folder = RuntimeFolder();
    auto refuse = [&](const std::string& reason) {
        if (why) *why = folder + ": " + reason;
        return std::string();
    };
    // An existing folder (EEXIST) is not an error: the checks below then decide whether it may be
    // used.
    if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
    struct stat st {};
    // lstat, not stat, so that a link at the folder's name shows as a link and fails the folder
    // test instead of leading elsewhere.
    if (lstat(folder.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
    if (st.st_uid != getuid()) return refuse("belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("others may write to it");
    return folder;
}

std::string LogEndpointName() { return RuntimeFolder() + "/Skelmor"; }

bool SendLogRecord(const void* record, std::size_t size) {
    // Records go only into a folder that is the user's own: another user who made
    // /tmp/nimbra-<uid> first would otherwise receive them.
    const std::string folder = PrivateRuntimeFolder(false);
    if (folder.empty()) return false;
    sockaddr_un addr;
    if (!Address(folder + "/Skelmor", &addr)) return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // 50000 microseconds: a full receive queue can hold the sender up for at most about 50 ms
    // before sendto gives up.
    const timeval patience{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const ssize_t sent = sendto(fd, record, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    return sent == static_cast<ssize_t>(size);
}

bool LogReceiver::Open(std::string* why) {
    // Closing first lets Open be called again without leaking the earlier socket or leaving its
    // file behind.
    Close();
    if (PrivateRuntimeFolder(true, why).empty()) return false;
    const std::string path = LogEndpointName();
    sockaddr_un addr;
    if (!Address(path, &addr)) {
        if (why) *why = "socket path too long: " + path;
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // bind fails with EADDRINUSE while a file exists at the path, so a stale socket has to go
    // first.
    unlink(path.c_str());  // a socket left behind by a viewer that was killed
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (why) *why = path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    native_ = fd;
    name_ = path;
    return true;
}

long LogReceiver::Receive(void* buffer, std::size_t capacity, int timeoutMs, std::string* why) {
    if (native_ < 0) {
        if (why) *why = "not open";
        return -1;
    }
    const int fd = static_cast<int>(native_);
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
    // An interrupted wait is reported as no record, so the caller simply calls again.
    if (r == 0 || (r < 0 && errno == EINTR)) return 0;
    if (r < 0) {
        if (why) *why = std::string("poll: ") + std::strerror(errno);
        return -1;
    }
    // MSG_TRUNC makes recv return the datagram's full length even when only `capacity` bytes were
    // copied; MSG_DONTWAIT turns a datagram that is gone after poll into EAGAIN, which counts as
    // none.
    const ssize_t n = recv(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (why) *why = std::string("recv: ") + std::strerror(errno);
        return -1;
    }
    return static_cast<long>(n);
}

void LogReceiver::Close() {
    if (native_ < 0) return;
    close(static_cast<int>(native_));
    // Removing the socket file makes later sends fail at once instead of reaching an endpoint
    // nobody reads.
    unlink(name_.c_str());
    native_ = -1;
    name_.clear();
}

}  // namespace nimbra::platform
