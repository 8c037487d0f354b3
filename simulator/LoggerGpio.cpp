// The simulated logger: the bridge GPIO latch and the modes it selects.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// A failed accept is simply skipped. Each accepted client gets an empty buffer of its own for
// partial requests, and gen_ is bumped each time the client list grows here.
void Logger::OnGpioAccept(int listenFd) {
    int fd = AcceptClient(listenFd);
    if (fd < 0) return;
    gpioClients_.push_back(GpioClient{fd, {}});
    gen_++;
}

// Takes what is readable and splits it into four-byte requests, a little-endian mask and then a
// little-endian value. Bytes of an incomplete request stay in c.buf for the next read. Returns
// false only when the peer closed or recv failed with something other than EAGAIN or EINTR.
// Example: the bytes 01 00 00 00 give mask 0001 and value 0000, which clears bit 0 and holds the
// logger in reset.
bool Logger::OnGpioData(GpioClient& c, TimePoint now) {
    std::uint8_t buf[256];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.buf.insert(c.buf.end(), buf, buf + n);
    const int fd = c.fd;
    while (c.buf.size() >= 4) {
        const std::uint16_t mask = static_cast<std::uint16_t>(c.buf[0] | (c.buf[1] << 8));
        const std::uint16_t value = static_cast<std::uint16_t>(c.buf[2] | (c.buf[3] << 8));
        c.buf.erase(c.buf.begin(), c.buf.begin() + 4);
        std::uint8_t answer = 0;
        // Only the first live gpio-fail fault fires for a request. A refused request leaves the
        // latch as it was, but it is still noted and answered.
        for (Fault& f : faults_) {
            if (f.kind == FaultKind::GpioFail && f.Live()) {
                f.fired++;
                answer = 1;
                break;
            }
        }
        char text[96];
        std::snprintf(text, sizeof text, "gpio latch mask=%04X value=%04X%s", mask, value,
                      answer ? " refused (fault gpio-fail)" : "");
        Note(text);
        // Each request gets exactly one answer byte: 0 when applied, 1 when refused. MSG_NOSIGNAL
        // keeps a vanished client from raising SIGPIPE.
        if (!answer) ApplyLatch(mask, value, now);
        ::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Once the logger is unplugged, the requests still buffered are left unprocessed.
        if (mode_ == Mode::Unplugged) return true;
    }
    return true;
}

// Bit 0 is the reset line, active low, and bit 1 picks what runs on release: set for the boot
// loader, clear for normal firmware. Only a change of bit 0 acts. Example: latch 0001, then mask
// 0003 value 0002 gives 0002 and enters reset. Then mask 0001 value 0001 gives 0003, and the
// loader starts.
void Logger::ApplyLatch(std::uint16_t mask, std::uint16_t value, TimePoint now) {
    const bool wasReset = !(latch_ & 1);
    latch_ = static_cast<std::uint16_t>((latch_ & ~mask) | (value & mask));
    const bool reset = !(latch_ & 1);
    if (!wasReset && reset) {
        EnterReset();
    } else if (wasReset && !reset) {
        if (latch_ & 2) StartLoader(now);
        else StartFirmware();
    }
}

// Everything in flight is discarded. ReleaseLine runs last, so the held bytes meet a fresh net_
// and reset mode, where they are only counted as ignored.
void Logger::EnterReset() {
    FlushCountNote();
    mode_ = Mode::Reset;
    epoch_++;
    tx_.clear();
    parser_ = FrameParser{};
    ctx_ = BlockContext{};
    net_ = NetState{};
    Note("held in reset");
    // The module in reset no longer holds the line back; what backed up reaches a target in reset.
    ReleaseLine(Clock::now());
}

// The network version comes from the first store segment below the web area that carries a tag, in
// the store's own order. Each version falls back to the configured text.
void Logger::LatchVersions() {
    reportedFw_ = FindVersionTag(flash_.data(), flash_.size(), kFirmVersionMarker);
    if (reportedFw_.empty()) reportedFw_ = cfg_.firmVer;
    reportedNet_.clear();
    for (auto& [addr, bytes] : netStore_) {
        if (addr >= kWebAreaStart) continue;
        reportedNet_ = FindVersionTag(bytes.data(), bytes.size(), kNetVersionMarker);
        if (!reportedNet_.empty()) break;
    }
    if (reportedNet_.empty()) reportedNet_ = cfg_.netVer;
}

// When the image check says the firmware cannot start, both versions are cleared, so nothing is
// left to report. When cfg_.checkImage lets a broken image start anyway, the transcript says so.
void Logger::StartFirmware() {
    std::string why;
    const ImageState image = CheckFirmwareImage(flash_, &why);
    if (!FirmwareStarts(image, cfg_.checkImage)) {
        // What a logger with a broken image does: nothing runs, so nothing reports.
        mode_ = Mode::NoFirmware;
        reportedFw_.clear();
        reportedNet_.clear();
        Note("normal firmware does not start: " + why + "; the command link stays silent");
        return;
    }
    if (!FirmwareStarts(image)) why += "; started all the same: this firmware does not check its image";
    mode_ = Mode::NormalFirmware;
    boots_++;
    LatchVersions();
    Note("normal firmware started (boot " + std::to_string(boots_) + "; " + why + "), FWV " + reportedFw_ + ", NETV " +
         reportedNet_);
}

// The loader always starts at 9600 baud with echo on. An announce fault replaces the 0x00
// announcement, the last live one winning, and -2 withholds it. A no-echo fault tied to no
// command, block or frame turns echo off. Setting txEnd_ to now keeps the announcement from
// queuing behind pacing from before the reset.
void Logger::StartLoader(TimePoint now) {
    FlushCountNote();
    mode_ = Mode::BootLoader;
    loaderBaud_ = kSlowBaud;
    echoOff_ = false;
    parser_ = FrameParser{};
    ctx_ = BlockContext{};
    txEnd_ = now;
    int announce = 0x00;
    for (Fault& f : faults_) {
        if (!f.Live()) continue;
        if (f.kind == FaultKind::Announce) {
            f.fired++;
            announce = f.value;
        } else if (f.kind == FaultKind::NoEcho && f.cmd < 0 && f.block < 0 && f.frame < 0) {
            f.fired++;
            echoOff_ = true;
        }
    }
    Note(std::string("boot loader started at 9600 baud") + (echoOff_ ? ", no echo (fault)" : ""));
    if (announce == -2) {
        Note("announcement withheld (fault)");
        return;
    }
    Emit({static_cast<std::uint8_t>(announce)}, now, false);
    char text[48];
    std::snprintf(text, sizeof text, "tx announcement %02X", announce);
    Note(text);
}

}  // namespace nimbra::sim
