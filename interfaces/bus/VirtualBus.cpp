/*
 * Maps COM port numbers to entries in a bus directory named by an environment variable; when the
 * variable is unset, it falls back to /dev/ttyUSB devices. Each port can have a key=value identity
 * file (written via a temporary file and a rename) and a GPIO socket path beside it, and logger
 * link entries are named by product ID and serial. Directory scans list the valid COM numbers and
 * logger serials, and an open descriptor is matched to its COM entry by device number. Unix stream
 * sockets are connected, then written and read in full under one overall deadline per call.
 */
#include "VirtualBus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nimbra::bus {

// Returns empty text when the variable is unset. TtyPath treats empty as "no bus directory".
std::string Directory() {
    const char* v = std::getenv(kEnvVar);
    return v ? std::string(v) : std::string();
}

// Example: com 3 gives "<dir>/COM3" with a bus directory, and "/dev/ttyUSB2" without one.
std::string TtyPath(int com) {
    const std::string dir = Directory();
    if (!dir.empty()) return dir + "/COM" + std::to_string(com);
    return "/dev/ttyUSB" + std::to_string(com - 1);
}

std::string IdentityPath(const std::string& dir, int com) {
    return dir + "/COM" + std::to_string(com) + ".usb";
}

std::string GpioSocketPath(const std::string& dir, int com) {
    return dir + "/COM" + std::to_string(com) + ".gpio";
}

// The product ID is written as four lower-case hex digits and the serial in decimal. Example:
// 0x1a2b and 42 give "link-1a2b-42", the form ListBusLoggers parses back.
std::string CommandLinkPath(const std::string& dir, std::uint16_t productId, std::uint32_t serial) {
    char name[64];
    std::snprintf(name, sizeof name, "link-%04x-%u", productId, serial);
    return dir + "/" + name;
}

// The whole string must be hex digits. Empty text, a "0x" prefix (parsing stops at 'x'), and
// values above 0xFFFF are all rejected.
static bool ParseHex16(const std::string& s, std::uint16_t& out) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Each line is split at its first '=', so a value may itself hold '='. Lines without '=' and
// unknown keys are skipped, and a trailing '\r' is removed so CRLF files read the same.
std::optional<UsbIdentity> ReadIdentityFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    UsbIdentity id;
    bool haveVendor = false, haveProduct = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A repeated key overwrites the earlier one, and the flag reflects only the last vendor or
        // product line.
        if (key == "vendor") haveVendor = ParseHex16(value, id.vendor);
        else if (key == "product") haveProduct = ParseHex16(value, id.product);
        else if (key == "product_string") id.productString = value;
        else if (key == "serial") id.serial = value;
        else if (key == "device") id.device = value;
    }
    // Only vendor and product are required; missing text fields stay empty.
    if (!haveVendor || !haveProduct) return std::nullopt;
    return id;
}

// The data goes to "<path>.tmp" and is then renamed over the path, so a reader finds either the
// previous file or the complete new one. The hex format matches what ParseHex16 accepts.
bool WriteIdentityFile(const std::string& path, const UsbIdentity& id) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04x", id.vendor);
        out << "vendor=" << buf << "\n";
        std::snprintf(buf, sizeof buf, "%04x", id.product);
        out << "product=" << buf << "\n";
        out << "product_string=" << id.productString << "\n";
        out << "serial=" << id.serial << "\n";
        if (!id.device.empty()) out << "device=" << id.device << "\n";
        // Flushed and checked before the stream closes, so a failed write stops the rename.
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Accepts only "COM" followed by nothing but decimal digits in 1..255. "COM3.usb" and "COM3.gpio"
// fail the end check, and "COM" alone fails the length check. A directory that cannot be read
// yields an empty list, and the result is sorted ascending.
std::vector<int> ListBusComPorts(const std::string& dir) {
    std::vector<int> ports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "COM") != 0) continue;
        int n = 0;
        auto [p, err] = std::from_chars(name.data() + 3, name.data() + name.size(), n);
        if (err != std::errc() || p != name.data() + name.size() || n < 1 || n > 255) continue;
        ports.push_back(n);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

// A name must be longer than "link-<pid>-" and end in a decimal number that fits 32 bits. Example:
// "link-1a2b-42" gives 42.
std::vector<std::uint32_t> ListBusLoggers(const std::string& dir, std::uint16_t productId) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "link-%04x-", productId);
    const std::size_t plen = std::strlen(prefix);
    std::vector<std::uint32_t> serials;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() <= plen || name.compare(0, plen, prefix) != 0) continue;
        std::uint32_t s = 0;
        auto [p, err] = std::from_chars(name.data() + plen, name.data() + name.size(), s);
        if (err != std::errc() || p != name.data() + name.size()) continue;
        serials.push_back(s);
    }
    std::sort(serials.begin(), serials.end());
    return serials;
}

// Compares the descriptor's device number with each COM entry that is a character device. Returns
// 0 when fstat fails or nothing matches; 0 never occurs as a listed COM number.
int BusComOfFd(const std::string& dir, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    for (int com : ListBusComPorts(dir)) {
        struct stat ls {};
        if (stat((dir + "/COM" + std::to_string(com)).c_str(), &ls) != 0) continue;
        if (S_ISCHR(ls.st_mode) && ls.st_rdev == st.st_rdev) return com;
    }
    return 0;
}

// The path plus its terminating NUL must fit in sun_path. Longer paths fail with ENAMETOOLONG.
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
        // errno is saved across close so the caller sees connect's error.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Clamped at 0, so a passed deadline makes poll return at once.
static int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The deadline covers the whole transfer, not each send. MSG_NOSIGNAL turns a closed peer into a
// failed send rather than SIGPIPE. Partial sends advance the pointer, and a full buffer waits in
// poll.
bool WriteAll(int fd, const void* data, std::size_t n, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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
        int left = RemainingMs(deadline);
        // No time left, a poll time-out, or a poll error ends the write as failed.
        if (left == 0 || poll(&pfd, 1, left) <= 0) return false;
        if (pfd.revents & (POLLERR | POLLHUP)) return false;
    }
    return true;
}

// Returns true at once when n is 0. Otherwise it polls, then receives without blocking until n
// bytes have arrived. An interrupted poll is retried with the remaining time recomputed.
bool ReadAll(int fd, void* data, std::size_t n, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int left = RemainingMs(deadline);
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        // Zero bytes means end of stream, so the request cannot be met.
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
