// Bus streams on Windows: Wine has no Unix sockets, so a bus entry is reached over
// TCP on 127.0.0.1, at the port its `<entry>.tcp` file names (simulator/README.md).
// Sockets are non-blocking; every wait is a select with the caller's deadline.
#include "LocalStream.h"

#include "Text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

namespace nimbra::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool StartWinsock() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data{};
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

// The port of `<entry>.tcp`: exactly "127.0.0.1:PORT" and one optional line end. An
// entry never sends a client to another host.
std::optional<std::uint16_t> LoopbackPort(const std::string& entryPath) {
    std::ifstream in(PathFromUtf8(entryPath + ".tcp"), std::ios::binary);
    if (!in) return std::nullopt;
    char buf[32];
    in.read(buf, sizeof buf);
    std::string_view s(buf, static_cast<std::size_t>(in.gcount()));
    if (s.ends_with("\r\n")) s.remove_suffix(2);
    else if (s.ends_with('\n')) s.remove_suffix(1);
    constexpr std::string_view kHost = "127.0.0.1:";
    if (!s.starts_with(kHost)) return std::nullopt;
    s.remove_prefix(kHost.size());
    unsigned port = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || port == 0 || port > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

long RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

// Waits until `s` is readable (or writable); false on time-out or error.
bool WaitFor(SOCKET s, bool write, Clock::time_point deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    const long ms = RemainingMs(deadline);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int r = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
    return r > 0 && FD_ISSET(s, &set) && !FD_ISSET(s, &errors);
}

SOCKET Sock(std::intptr_t native) { return static_cast<SOCKET>(native); }

}  // namespace

bool LocalStream::Connect(const std::string& entryPath, int timeoutMs) {
    Close();
    if (!StartWinsock()) return false;
    const auto port = LoopbackPort(entryPath);
    if (!port) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    // Requests are a few bytes each and answers are awaited: send them at once.
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(s, true, deadline)) {
        int err = 0;
        int len = sizeof err;
        ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
    }
    if (!ok) {
        closesocket(s);
        return false;
    }
    native_ = static_cast<std::intptr_t>(s);
    return true;
}

bool LocalStream::WriteAll(const void* data, std::size_t n, int timeoutMs) {
    if (native_ == kNone) return false;
    const SOCKET s = Sock(native_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const int chunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int w = send(s, p, chunk, 0);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (RemainingMs(deadline) == 0 || !WaitFor(s, true, deadline)) return false;
    }
    return true;
}

bool LocalStream::ReadAll(void* data, std::size_t n, int timeoutMs) {
    if (native_ == kNone) return false;
    const SOCKET s = Sock(native_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const int chunk = n > 65536 ? 65536 : static_cast<int>(n);
        const int got = recv(s, p, chunk, 0);
        if (got == 0) return false;  // peer closed
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (RemainingMs(deadline) == 0 || !WaitFor(s, false, deadline)) return false;
    }
    return true;
}

void LocalStream::Close() {
    if (native_ == kNone) return;
    closesocket(Sock(native_));
    native_ = kNone;
}

}  // namespace nimbra::platform
