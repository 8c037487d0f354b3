// Bus entries over TCP on 127.0.0.1: Wine has no Unix sockets. The entry's `.tcp`
// file names the port (simulator/README.md, "TCP-loopback form").
#include "platform/LocalStream.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/BusFiles_win32.h"
#include "platform/Deadline.h"
#include "bus/TcpEntry.h"

namespace nimbra::platform {

namespace {

bool SocketsReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

// Waits until `s` is ready for `events` (POLLRDNORM / POLLWRNORM) or the deadline.
bool WaitFor(SOCKET s, short events, const Deadline& deadline) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int r = WSAPoll(&p, 1, deadline.RemainingMs());
    return r == 1 && (p.revents & events) != 0;
}

}  // namespace

bool LocalStream::Connect(const std::string& entryPath, int timeoutMs) {
    Close();
    const Deadline deadline(timeoutMs < 0 ? 0 : timeoutMs);
    if (!SocketsReady()) return false;
    // Read at every connection: the port changes when the logger is plugged in again.
    const auto port = bus::ReadLoopbackPort(BusFileName(entryPath));
    if (!port) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    bool ok = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(s, POLLWRNORM, deadline)) {
        int err = 0;
        int len = sizeof err;
        ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
    }
    if (!ok) {
        closesocket(s);
        return false;
    }
    // A request goes out in two small writes (length, then frame).
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    native_ = static_cast<std::intptr_t>(s);
    return true;
}

bool LocalStream::WriteAll(const void* data, std::size_t n, int timeoutMs) {
    if (!IsOpen()) return false;
    const SOCKET s = static_cast<SOCKET>(native_);
    const Deadline deadline(timeoutMs < 0 ? 0 : timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const int chunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int w = send(s, p, chunk, 0);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (deadline.RemainingMs() == 0 || !WaitFor(s, POLLWRNORM, deadline)) return false;
    }
    return true;
}

bool LocalStream::ReadAll(void* data, std::size_t n, int timeoutMs) {
    if (!IsOpen()) return false;
    const SOCKET s = static_cast<SOCKET>(native_);
    const Deadline deadline(timeoutMs < 0 ? 0 : timeoutMs);
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const int chunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int got = recv(s, p, chunk, 0);
        if (got == 0) return false;  // the peer closed
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // A hang-up shows as readable; the next recv then gives 0.
        if (!WaitFor(s, POLLRDNORM, deadline)) return false;
    }
    return true;
}

void LocalStream::Close() {
    if (native_ != kNone) closesocket(static_cast<SOCKET>(native_));
    native_ = kNone;
}

}  // namespace nimbra::platform
