// The serial port on a POSIX tty: exclusive (flock + TIOCEXCL), non-blocking, raw
// mode; reads and writes wait with poll so that no call spins a core.
#include "platform/SerialPort.h"

#include "platform/Deadline.h"
#include "platform/Devices.h"
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace nimbra::platform {
namespace {

bool SpeedOf(int baud, speed_t* out) {
    static constexpr std::pair<int, speed_t> kSpeeds[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [b, s] : kSpeeds) {
        if (b == baud) {
            *out = s;
            return true;
        }
    }
    return false;
}

int Fd(std::intptr_t h) { return static_cast<int>(h); }

// The errno of the call that failed, taken before the clean-up can change it.
std::string SystemText(int e) { return std::strerror(e); }

int FailOpen(int fd, int code) {
    close(fd);
    return code;
}

// Exclusive mode is a flag of the tty, not of the descriptor: it outlives our
// close while anyone else keeps the tty open (a simulated bridge does), and would
// then refuse every later open by an ordinary user. Clear it before closing.
void CloseExclusive(int fd) {
    ioctl(fd, TIOCNXCL);
    close(fd);
}

int FailOpenExclusive(int fd, int code) {
    CloseExclusive(fd);
    return code;
}

// Applies the settings to the tty's termios; false with `why` when the tty refuses them.
bool Configure(int fd, const SerialSettings& s, int* bitsPerByte, std::string* why) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        *why = SystemText(errno);
        return false;
    }
    // Binary line: no translation, no echo, no software flow control (0x11/0x13 are data).
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    speed_t speed{};
    if (!SpeedOf(s.baud, &speed)) {
        *why = std::to_string(s.baud) + " baud is not a speed the line can run";
        return false;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    switch (s.parity) {
    case 0:
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        break;
    case 1:
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CMSPAR)) | PARENB | PARODD;
        tio.c_iflag |= INPCK;
        break;
    case 2:
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CMSPAR | PARODD)) | PARENB;
        tio.c_iflag |= INPCK;
        break;
    case 3:
        tio.c_cflag |= PARENB | PARODD | CMSPAR;
        tio.c_iflag |= INPCK;
        break;
    default:
        break;
    }
    switch (s.stopBits) {
    case 0: tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
    case 1:
    case 2: tio.c_cflag |= CSTOPB; break;
    default: break;
    }
    tcflag_t size = 0;
    switch (s.dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: *why = std::to_string(s.dataBits) + " data bits are not a setting of the line"; return false;
    }
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *why = SystemText(errno);
        return false;
    }
    *bitsPerByte = 1 + s.dataBits + ((tio.c_cflag & PARENB) ? 1 : 0) + ((tio.c_cflag & CSTOPB) ? 2 : 1);
    return true;
}

}  // namespace

// How long an open waits for a port's lock to come free before it counts as held.
constexpr int kLockGraceMs = 1000;

int SerialPort::Open(int com, const SerialSettings& settings) {
    Close();
    error_.clear();
    const std::string path = ComDevicePath(com);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        error_ = SystemText(e);
        return e == EBUSY ? kOpenHeldElsewhere : kOpenOtherFailure;
    }
    if (!isatty(fd)) {
        error_ = SystemText(errno);
        return FailOpen(fd, kOpenOtherFailure);
    }
    // The lock decides (root passes TIOCEXCL); take it first, so that a refused open
    // leaves the holder's tty as it was.
    // Another program's test-open (a second run's port search) holds the lock for
    // moments only; a holder that keeps it for a second holds the port.
    const Deadline lockWait(kLockGraceMs);
    int e = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        e = errno;
        if ((e != EWOULDBLOCK && e != EAGAIN) || lockWait.Passed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        e = 0;
    }
    if (e != 0) {
        error_ = SystemText(e);
        return FailOpen(fd, (e == EWOULDBLOCK || e == EAGAIN) ? kOpenHeldElsewhere : kOpenOtherFailure);
    }
    // A program that reads the tty without locking it (a serial terminal, a `cat`
    // left running) would take the boot loader's answers off the line: held too.
    if (const std::vector<std::string> readers = OtherOpeners(path); !readers.empty()) {
        error_ = "open in " + readers.front();
        return FailOpen(fd, kOpenHeldElsewhere);
    }
    // Keeps out later opens by ordinary users.
    if (ioctl(fd, TIOCEXCL) != 0) {
        error_ = SystemText(errno);
        return FailOpenExclusive(fd, kOpenOtherFailure);
    }
    tcflush(fd, TCOFLUSH);
    tcflush(fd, TCIFLUSH);

    int bits = 0;
    if (!Configure(fd, settings, &bits, &error_)) return FailOpenExclusive(fd, kOpenOtherFailure);
    native_ = fd;
    com_ = com;
    linesOnly_ = false;
    settings_ = settings;
    settings_.writeTimeoutMs = std::max(settings.writeTimeoutMs, 0);
    byteMicros_ = static_cast<int>(1000000LL * bits / settings.baud);
    return kOpenOk;
}

int SerialPort::OpenLinesOnly(int com) {
    Close();
    error_.clear();
    const std::string path = ComDevicePath(com);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = SystemText(errno);
        return kOpenOtherFailure;
    }
    if (!isatty(fd)) {
        error_ = SystemText(errno);
        return FailOpen(fd, kOpenOtherFailure);
    }
    native_ = fd;
    com_ = com;
    linesOnly_ = true;
    settings_ = SerialSettings{};
    byteMicros_ = 0;
    return kOpenOk;
}

void SerialPort::Close(Pending output) {
    if (native_ == kNoHandle) return;
    const int fd = Fd(native_);
    if (linesOnly_) {
        close(fd);
    } else {
        if (output == Pending::Discard) tcflush(fd, TCOFLUSH);
        tcflush(fd, TCIFLUSH);
        CloseExclusive(fd);  // also drops the flock
    }
    native_ = kNoHandle;
    com_ = 0;
    linesOnly_ = false;
}

void SerialPort::Purge(Queue which) {
    if (native_ == kNoHandle) return;
    tcflush(Fd(native_), which == Queue::Output ? TCOFLUSH : TCIFLUSH);
}

long long SerialPort::QueuedOutput() const {
    if (native_ == kNoHandle) return -1;
    int queued = 0;
    return ioctl(Fd(native_), TIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool SerialPort::WritableNow() const {
    if (native_ == kNoHandle) return false;
    pollfd p{Fd(native_), POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && QueuedOutput() == 0;
}

int SerialPort::Write(const void* data, int n) {
    if (native_ == kNoHandle || n < 0 || (n > 0 && data == nullptr)) return kWriteFailed;
    const int h = Fd(native_);
    const auto* p = static_cast<const unsigned char*>(data);
    const Deadline deadline(settings_.writeTimeoutMs);
    int written = 0;
    while (written < n) {
        ssize_t w = write(h, p + written, static_cast<std::size_t>(n - written));
        if (w > 0) {
            written += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kWriteFailed;
        const int left = deadline.RemainingMs();
        if (left <= 0) break;  // time-out: report what went out
        pollfd pfd{h, POLLOUT, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno != EINTR) return kWriteFailed;
        if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) return kWriteFailed;
        if (r > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLOUT)) return kWriteFailed;
    }
    return written;
}

int SerialPort::Read(int idleTimeoutMs, void* buffer, int count, int pollMs) {
    if (native_ == kNoHandle || count <= 0 || buffer == nullptr) return 0;
    if (pollMs <= 0) pollMs = 1;
    const int h = Fd(native_);
    auto* out = static_cast<unsigned char*>(buffer);
    int total = 0;
    int idle = 0;
    do {
        const Deadline slotEnd(pollMs);
        pollfd pfd{h, POLLIN, 0};
        int r = poll(&pfd, 1, pollMs);
        int got = 0;
        if (r > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = read(h, out + total, static_cast<std::size_t>(count - total));
            if (n > 0) got = static_cast<int>(n);
        }
        if (got > 0) {
            total += got;
            if (total >= count) return total;
            // More is on its way at line speed: let a few bytes gather rather than
            // wake for every single one, and leave the last byte to poll, which
            // returns the moment it is in.
            const long long us = std::min<long long>(
                static_cast<long long>(std::min(count - total, 32) - 1) * byteMicros_, 1000LL * pollMs);
            if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
            continue;
        }
        // Silence, a hang-up, EIO or an empty read: the slot counts as idle. Sleep out
        // what is left of it so that a hung-up line never spins.
        slotEnd.SleepUntil();
        idle += pollMs;
    } while (idle < idleTimeoutMs);
    return total;
}

}  // namespace nimbra::platform
