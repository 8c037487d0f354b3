// Shared by the files that make up Logger: the wire constants and small helpers.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "Logger.h"
#include "BusSockets.h"
#include "TcpEntry.h"
#include "VirtualBus.h"

namespace nimbra::sim::logger_detail {

using Clock = Logger::Clock;
using TimePoint = Logger::TimePoint;

inline constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEtb = 0x17, kAck = 0x06;
// Refusal statuses, after the boot loader's own codes.
inline constexpr std::uint8_t kStCommand = 0x04, kStParameter = 0x05, kStChecksum = 0x07, kStNak = 0x15,
                              kStVerify = 0x1A, kStWrite = 0x1B;
inline constexpr int kFastBaud = 115200;
inline constexpr int kSlowBaud = 9600;
// A frame that stops arriving is dropped after this much silence, as the target's
// receive time-out would.
inline constexpr int kIncompleteFrameMs = 500;
inline constexpr int kIncompleteRecordMs = 1000;
// After the product opens the port it configures and purges it; "$$$" waits this long
// at least so that the purge cannot swallow it.
inline constexpr int kOpenSettleMs = 50;
// Module addresses from here up belong to the web-content area (erase blocks 16 and up).
inline constexpr std::uint32_t kWebAreaStart = 0x100F0000;
inline constexpr std::size_t kTranscriptCap = 200000;
inline constexpr std::size_t kLinkRequestMax = 4096;

inline TimePoint Later(TimePoint t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

inline TimePoint LaterMs(TimePoint t, int ms) { return t + std::chrono::milliseconds(ms); }

inline std::string HexBytes(const std::uint8_t* p, std::size_t n, std::size_t max = 24) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n && i < max; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    if (n > max) s += " ...";
    return s;
}

inline int BaudOf(speed_t s) {
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

inline int ListenUnix(const std::string& path) {
    sockaddr_un addr;
    if (!bus::UnixAddress(path, addr)) return -1;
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

// A listening TCP socket on 127.0.0.1 only (never another interface), on a port
// the system picks; *port receives it.
inline int ListenLoopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Writes `text` to `path` through a temporary file and a rename, so that a reader
// sees no file or the whole of it.
inline bool WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << text) || !out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Accepts one client of a Unix or TCP listener. Answers are small and sent in one
// piece; without TCP_NODELAY a client's second small write would wait for the
// delayed acknowledgement of its first.
inline int AcceptClient(int listenFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a Unix socket
    return fd;
}

// The version text behind `marker` in `image`: up to 15 printable characters and a NUL.
inline std::string FindVersionTag(const std::uint8_t* image, std::size_t size, const char* marker) {
    const std::size_t m = std::strlen(marker);
    const std::uint8_t* end = image + size;
    const std::uint8_t* p = image;
    while (true) {
        p = std::search(p, end, marker, marker + m);
        if (p == end) return {};
        const std::uint8_t* q = p + m;
        std::string text;
        while (q < end && *q != 0 && *q >= 0x20 && *q < 0x7F && text.size() < 16) text.push_back(static_cast<char>(*q++));
        if (q < end && *q == 0 && !text.empty() && text.size() <= 15) return text;
        p += 1;
    }
}

inline void PutLe16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
}

inline void PutItem(std::vector<std::uint8_t>& v, const std::string& key, const std::string& value) {
    v.insert(v.end(), key.begin(), key.end());
    v.push_back('=');
    PutLe16(v, static_cast<unsigned>(value.size()));
    v.insert(v.end(), value.begin(), value.end());
}

// The boot loader's signature data: vendor code, device code, name and last address.
inline constexpr std::uint8_t kSignature[24] = {0x10, 0x7F, 0x04, 0x20, 'N', 'I', 'M', 'B', 'R',  'A',  '-',  'S',
                                                'I',  'M',  ' ',  ' ',  0x7F, 0xFF, 0x07, 0x03, 0x00, 0x00, 0x00, 0x01};

}  // namespace nimbra::sim::logger_detail
