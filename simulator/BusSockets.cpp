#include "BusSockets.h"

#include "Deadline.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbra::bus {

bool UnixAddress(const std::string& path, sockaddr_un& out) {
    out = sockaddr_un{};
    if (path.size() >= sizeof out.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    out.sun_family = AF_UNIX;
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ConnectUnix(const std::string& path) {
    sockaddr_un addr;
    if (!UnixAddress(path, addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const void* data, std::size_t n, int timeoutMs) {
    const platform::Deadline deadline(timeoutMs);
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd pfd{fd, POLLOUT, 0};
        int left = deadline.RemainingMs();
        if (left == 0 || poll(&pfd, 1, left) <= 0) return false;
        if (pfd.revents & (POLLERR | POLLHUP)) return false;
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t n, int timeoutMs) {
    const platform::Deadline deadline(timeoutMs);
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, deadline.RemainingMs());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got == 0) return false;  // peer closed
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace nimbra::bus
