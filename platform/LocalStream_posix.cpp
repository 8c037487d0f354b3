// Bus streams on POSIX: non-blocking Unix stream sockets, every wait a poll with
// the caller's deadline.
#include "platform/LocalStream.h"

#include "platform/Deadline.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace nimbra::platform {
namespace {

// Gives a connected non-blocking descriptor, or -1. The path must fit in sun_path together with
// its terminating zero, so a path exactly as long as the field is refused.
int ConnectBefore(const std::string& path, const Deadline& deadline) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno == EINTR) continue;
        // EINPROGRESS means the connect is under way: wait until the socket is writable, then read
        // SO_ERROR. EAGAIN on a Unix socket means the listener's backlog is full: retry until the
        // deadline.
        if ((errno == EAGAIN || errno == EINPROGRESS) && deadline.RemainingMs() > 0) {
            if (errno == EINPROGRESS) {
                pollfd pfd{fd, POLLOUT, 0};
                int soErr = 0;
                socklen_t len = sizeof soErr;
                if (poll(&pfd, 1, deadline.RemainingMs()) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0)
                    return fd;
                // A time-out or a failed connect ends here, and the descriptor is closed below.
                break;
            }
            // A full backlog: the peer accepts soon or the deadline passes.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        break;
    }
    close(fd);
    return -1;
}

}  // namespace

bool LocalStream::Connect(const std::string& entryPath, int timeoutMs) {
    Close();
    const int fd = ConnectBefore(entryPath, Deadline(timeoutMs));
    if (fd < 0) return false;
    native_ = fd;
    return true;
}

bool LocalStream::WriteAll(const void* data, std::size_t n, int timeoutMs) {
    if (native_ == kNone) return false;
    const int fd = static_cast<int>(native_);
    const Deadline deadline(timeoutMs);
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        // A zero count, EAGAIN or EINTR falls through to waiting for room.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd pfd{fd, POLLOUT, 0};
        const int left = deadline.RemainingMs();
        // The deadline covers the whole call, not each chunk; a time-out leaves an unknown amount
        // sent.
        if (left == 0 || poll(&pfd, 1, left) <= 0) return false;
        if (pfd.revents & (POLLERR | POLLHUP)) return false;
    }
    return true;
}

bool LocalStream::ReadAll(void* data, std::size_t n, int timeoutMs) {
    if (native_ == kNone) return false;
    const int fd = static_cast<int>(native_);
    const Deadline deadline(timeoutMs);
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        // A return of 0 is the time-out. EINTR polls again with what is left of the deadline.
        const int r = poll(&pfd, 1, deadline.RemainingMs());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got == 0) return false;  // peer closed
        if (got < 0) {
            // Readiness with no data to take only loops back to poll.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void LocalStream::Close() {
    if (native_ == kNone) return;
    close(static_cast<int>(native_));
    native_ = kNone;
}

}  // namespace nimbra::platform
