/*
 * Gives the simulator its POSIX socket helpers: building a Unix address, connecting and listening
 * on Unix stream sockets, a TCP listener on the loopback address, accepting clients, and full
 * reads and writes under a deadline. The listeners and AcceptClient hand out non-blocking
 * descriptors, while ConnectUnix hands out a blocking one. WriteAll and ReadAll pass MSG_DONTWAIT
 * and wait in poll, so they behave the same on either kind and stop once the single deadline set
 * on entry runs out. A failure after a descriptor was opened closes it and then restores errno
 * from the call that failed.
 */
#include "simulator/BusSockets.h"

#include "platform/Deadline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbra::bus {

bool UnixAddress(const std::string& path, sockaddr_un& out) {
    out = sockaddr_un{};
    // The >= also rejects a path whose length equals sun_path's size, because the memcpy below
    // copies size + 1 bytes, the terminating NUL included.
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
        // close may overwrite errno, so the connect error is saved first and put back for the
        // caller.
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
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE (returned as false) instead
        // of raising SIGPIPE. MSG_DONTWAIT keeps a full send buffer from blocking past the
        // deadline.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        // A zero-byte send, a would-block or an interrupt falls through to wait for writability;
        // any other error fails at once.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd pfd{fd, POLLOUT, 0};
        int left = deadline.RemainingMs();
        // The time left comes from one deadline, so every partial write shares the whole timeout.
        // No time left, a poll time-out or a poll error ends with false.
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
        // An interrupted poll is retried with whatever time is left; a time-out (0) or any other
        // error fails.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // poll reported the socket readable, but the non-blocking recv can still find nothing;
        // that case loops back to poll.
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

int ListenUnix(const std::string& path) {
    sockaddr_un addr;
    if (!UnixAddress(path, addr)) return -1;
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int ListenLoopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads back the one it bound.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int AcceptClient(int listenFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a Unix socket
    return fd;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    // The temporary file sits in the same directory as the target, so the rename stays on one file
    // system and replaces the target in one step.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // The inner scope closes the stream before the rename. A failed write or flush returns
        // false without renaming.
        if (!(out << text) || !out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace nimbra::bus
