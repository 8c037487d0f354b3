// The simulated logger: the line (pty master, pacing, echo).
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// Example: in the loader at 9600 baud with 11 bits, one byte takes about 1.146 ms. At 115200 baud
// with 10 bits it takes about 86.8 µs.
void Logger::LineOf(int& baud, int& bits) const {
    if (mode_ == Mode::BootLoader) {
        baud = loaderBaud_;
        bits = 11;  // 8N2
    } else {
        baud = kFastBaud;
        bits = 10;  // 8N1
    }
}

// Returns 0 when no slave side is held, when tcgetattr fails, or when the speed is not in BaudOf's
// table. TakeLineBytes treats 0 as no mismatch.
int Logger::TtyBaud() const {
    termios tio{};
    if (slaveHold_ < 0 || ::tcgetattr(slaveHold_, &tio) != 0) return 0;
    return BaudOf(::cfgetospeed(&tio));
}

// Each byte is due no earlier than `ready` and no earlier than the previous byte's end. Under
// pacing it is one byte-time later still. Example at 115200 8N1: three bytes ready at t fall due
// at t+86.8, t+173.6 and t+260.4 µs. Echoed bytes add no line time and do not mark a transmission
// since the last receive.
void Logger::Emit(const std::vector<std::uint8_t>& bytes, TimePoint ready, bool echo) {
    if (master_ < 0) return;
    int baud, bits;
    LineOf(baud, bits);
    const double bt = static_cast<double>(bits) / baud;
    for (std::uint8_t b : bytes) {
        TimePoint due = std::max(ready, txEnd_);
        if (timing_.paced) due = Later(due, bt);
        txEnd_ = due;
        tx_.push_back(TxByte{b, due});
        stats_.bytesFromDevice++;
        if (!echo) {
            stats_.lineSeconds += bt;
            txSinceRx_ = true;
        }
    }
}

// Writes the bytes already due in batches of up to 4096. A short write or EAGAIN sets txBlocked_
// and keeps the unwritten bytes queued. Any other error except EINTR drops the whole queue.
void Logger::FlushTx(TimePoint now) {
    if (master_ < 0 || txBlocked_) return;
    std::uint8_t buf[4096];
    while (!tx_.empty() && tx_.front().due <= now) {
        std::size_t n = 0;
        while (n < sizeof buf && n < tx_.size() && tx_[n].due <= now) {
            buf[n] = tx_[n].byte;
            ++n;
        }
        ssize_t w = ::write(master_, buf, n);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) txBlocked_ = true;
            else if (errno != EINTR) tx_.clear();
            return;
        }
        tx_.erase(tx_.begin(), tx_.begin() + w);
        if (static_cast<std::size_t>(w) < n) {
            txBlocked_ = true;
            return;
        }
    }
}

void Logger::OnMasterReadable(TimePoint now) {
    // While stalled, the master is not read, so the product's writes back up in the kernel's
    // buffer.
    if (lineStalled_) return;
    std::uint8_t buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    TakeLineBytes(buf, static_cast<std::size_t>(n), now);
}

// The held bytes are fed in whatever mode holds now, which need not be the mode in which they were
// read.
void Logger::ReleaseLine(TimePoint now) {
    if (!lineStalled_) return;
    lineStalled_ = false;
    net_.dataLast = now;  // the record's receive time-out starts afresh
    std::vector<std::uint8_t> held;
    held.swap(stalledRx_);
    Note("the line flows again (" + std::to_string(held.size()) + " bytes held)");
    if (!held.empty() && master_ >= 0) TakeLineBytes(held.data(), held.size(), now);
}

// vRxEnd_ is a virtual receive clock that advances one byte-time per byte from the later of now
// and its last value. A byte starts a new burst when the line had gone idle or the device sent
// since. The tty's speed is read once per read, not per byte.
void Logger::TakeLineBytes(const std::uint8_t* buf, std::size_t n, TimePoint now) {
    int baud, bits;
    LineOf(baud, bits);
    const double bt = static_cast<double>(bits) / baud;
    const bool protocol = mode_ == Mode::BootLoader || (mode_ == Mode::NetModuleUpdate);
    bool wrongSpeed = false;
    int tty = 0;
    if (protocol && checkLineSpeed_) {
        tty = TtyBaud();
        wrongSpeed = tty != 0 && tty != baud;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const bool newBurst = now > vRxEnd_ || txSinceRx_;
        vRxEnd_ = Later(std::max(now, vRxEnd_), bt);
        txSinceRx_ = false;
        stats_.bytesToDevice++;
        const TimePoint arrival = timing_.paced ? vRxEnd_ : now;
        if (!protocol) {
            NoteCount(mode_ == Mode::Reset        ? "byte ignored (held in reset)"
                      : mode_ == Mode::NoFirmware ? "byte ignored (no firmware running)"
                                                  : "byte ignored (normal firmware)");
            continue;
        }
        if (wrongSpeed) {
            NoteCount("garbage byte (tty at " + std::to_string(tty) + " baud, line at " + std::to_string(baud) + ")");
            continue;
        }
        stats_.lineSeconds += bt;
        if (mode_ == Mode::BootLoader) {
            if (newBurst && !echoOff_) stats_.lineSeconds += bt;  // the echo's trailing byte
            LoaderByte(buf[i], arrival);
        } else {
            NetByte(buf[i], arrival);
        }
        if (master_ < 0) return;  // vanished
        // A stall raised by this byte keeps the rest of the read in stalledRx_ until ReleaseLine
        // feeds it.
        if (lineStalled_) {
            stalledRx_.assign(buf + i + 1, buf + n);
            return;
        }
    }
}

}  // namespace nimbra::sim
