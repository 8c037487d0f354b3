// The simulated logger: the API used by the simulator and tests.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// Parsing comes first, so text that does not parse leaves the fault list untouched and returns
// false. A port-held fault without atReopen takes the port here at once. One with atReopen only
// fires after an accepted baud-rate command in LoaderFrame. Identity faults rewrite the identity
// straight away unless the logger is unplugged.
bool Logger::AddFault(const std::string& faultText) {
    auto f = ParseFault(faultText);
    if (!f) return false;
    std::lock_guard lk(mu_);
    faults_.push_back(*f);
    Note("fault added: " + faultText);
    if (f->kind == FaultKind::PortHeld && !f->atReopen) {
        heldWanted_ = true;
        TryHoldPort();
    }
    if ((f->kind == FaultKind::ProductString || f->kind == FaultKind::UsbSerial) && mode_ != Mode::Unplugged)
        WriteIdentity();
    Wake();
    return true;
}

void Logger::ClearFaults() {
    std::lock_guard lk(mu_);
    // Whether any identity fault was present must be read before the list is cleared. Only then is
    // the identity written again, this time with no faults in force.
    bool identity = false;
    for (const Fault& f : faults_)
        identity |= f.kind == FaultKind::ProductString || f.kind == FaultKind::UsbSerial;
    faults_.clear();
    heldWanted_ = false;
    ReleaseHeldPort();
    ReleaseLine(Clock::now());
    if (identity && mode_ != Mode::Unplugged) WriteIdentity();
    Note("faults cleared");
    Wake();
}

std::vector<std::uint8_t> Logger::Flash() const {
    std::lock_guard lk(mu_);
    return flash_;
}

std::vector<std::uint8_t> Logger::NetBytes(std::uint32_t address, std::size_t length) const {
    std::lock_guard lk(mu_);
    // Bytes that no stored record covers read as 0xFF. Each record is clipped to [lo, hi).
    // Example: address 0x100, length 0x20 and a record at 0x110 of 0x40 bytes give s=0x110 and
    // e=0x120, so bytes[0..0x10) land in out[0x10..0x20). Where records overlap, the one iterated
    // later wins. The 64-bit bounds keep address plus length from wrapping.
    std::vector<std::uint8_t> out(length, 0xFF);
    const std::uint64_t lo = address, hi = lo + length;
    for (const auto& [a, bytes] : netStore_) {
        const std::uint64_t s = std::max<std::uint64_t>(lo, a), e = std::min<std::uint64_t>(hi, a + bytes.size());
        for (std::uint64_t x = s; x < e; ++x) out[x - lo] = bytes[x - a];
    }
    return out;
}

std::vector<std::pair<std::uint32_t, std::size_t>> Logger::NetRecords() const {
    std::lock_guard lk(mu_);
    return netRecords_;
}

std::string Logger::LastNetEraseCommand() const {
    std::lock_guard lk(mu_);
    return lastErase_;
}

std::vector<std::string> Logger::Transcript() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> t = transcript_;
    // The copy gets extra lines for a counted note not yet flushed and for dropped lines.
    // transcript_ itself is left as it is.
    if (countN_) t.push_back("(pending) " + countKind_ + " x" + std::to_string(countN_));
    if (transcriptDropped_) t.push_back("(" + std::to_string(transcriptDropped_) + " later lines dropped)");
    return t;
}

bool Logger::WriteEvidence(const std::string& dir) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A failure to create the directory is ignored here. It only shows through the later stream
    // checks.
    fs::create_directories(dir, ec);
    std::lock_guard lk(mu_);
    // The result turns false only if writing flash.bin, a net-*.bin file, net-store.txt or
    // transcript.txt fails.
    bool ok = true;
    {
        std::ofstream out(dir + "/flash.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash_.data()), static_cast<std::streamsize>(flash_.size()));
        ok &= static_cast<bool>(out);
    }
    // Files from an earlier call that match "net-" plus 8 characters plus ".bin" (16 in all) are
    // removed. The net files left are then exactly those of the current store.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("net-", 0) == 0 && name.size() == 16 && name.substr(12) == ".bin") fs::remove(e.path(), ec);
    }
    {
        std::ofstream list(dir + "/net-store.txt", std::ios::trunc);
        list << "# network module store: start address, length (hex), file\n";
        for (const auto& [addr, bytes] : netStore_) {
            char name[32];
            std::snprintf(name, sizeof name, "net-%08x.bin", addr);
            char line[96];
            std::snprintf(line, sizeof line, "%08x %x %s\n", addr, static_cast<unsigned>(bytes.size()), name);
            list << line;
            std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            ok &= static_cast<bool>(out);
        }
        list << "# records since the last erase command: address, data bytes (hex)\n";
        for (const auto& [addr, len] : netRecords_) {
            char line[48];
            std::snprintf(line, sizeof line, "D %08x %zx\n", addr, len);
            list << line;
        }
        ok &= static_cast<bool>(list);
    }
    // net-erase.bin is written only once an erase command has been recorded.
    if (!lastErase_.empty()) {
        std::ofstream out(dir + "/net-erase.bin", std::ios::binary | std::ios::trunc);
        out.write(lastErase_.data(), static_cast<std::streamsize>(lastErase_.size()));
    }
    {
        std::ofstream out(dir + "/transcript.txt", std::ios::trunc);
        for (const std::string& l : transcript_) out << l << "\n";
        if (countN_) out << countKind_ << " x" << countN_ << "\n";
        if (transcriptDropped_) out << "(" << transcriptDropped_ << " later lines dropped)\n";
        char line[200];
        std::snprintf(line, sizeof line,
                      "stats: %llu bytes to the device, %llu from it, line %.6f s, processing %.6f s, bound %.6f s\n",
                      static_cast<unsigned long long>(stats_.bytesToDevice),
                      static_cast<unsigned long long>(stats_.bytesFromDevice), stats_.lineSeconds,
                      stats_.processingSeconds, stats_.BoundSeconds());
        out << line;
        ok &= static_cast<bool>(out);
    }
    return ok;
}

Stats Logger::GetStats() const {
    std::lock_guard lk(mu_);
    Stats s = stats_;
    // lastArrivalSeconds is counted from the last ResetStats. It is set only when the last arrival
    // falls after that point.
    if (vRxEnd_ > statsEpoch_) s.lastArrivalSeconds = std::chrono::duration<double>(vRxEnd_ - statsEpoch_).count();
    return s;
}

void Logger::ResetStats() {
    std::lock_guard lk(mu_);
    stats_ = Stats{};
    statsEpoch_ = Clock::now();
    txSinceRx_ = true;
}

Mode Logger::CurrentMode() const {
    std::lock_guard lk(mu_);
    return mode_;
}

int Logger::BootCount() const {
    std::lock_guard lk(mu_);
    return boots_;
}

void Logger::Unplug() {
    std::unique_lock lk(mu_);
    if (mode_ == Mode::Unplugged) return;
    DoUnplug("on request");
    Wake();
    // The loop's poll still holds the pty master until it wakes; only then does the
    // product see the hang-up. Return when it has let go, as a pulled cable would.
    if (running_ && std::this_thread::get_id() != thread_.get_id()) {
        const std::uint64_t seen = loops_;
        loopCv_.wait_for(lk, std::chrono::seconds(2), [&] { return loops_ != seen || !running_; });
    }
}

void Logger::Plug() {
    std::lock_guard lk(mu_);
    // Plugging is only possible from Unplugged, and only while the loop is running.
    if (mode_ != Mode::Unplugged || !running_) return;
    if (DoPlug() != 0) Note("plug failed");
    Wake();
}

void Logger::SetAc(const std::string& ac) {
    std::lock_guard lk(mu_);
    cfg_.ac = ac;
}

void Logger::SetVersions(const std::string& firmVer, const std::string& netVer) {
    std::lock_guard lk(mu_);
    // While the flash still holds the simulator's own initial firmware, that firmware
    // becomes the one of the new version.
    const bool initial = cfg_.flash.empty() && flash_ == InitialFlash(cfg_);
    cfg_.firmVer = firmVer;
    if (initial) flash_ = InitialFlash(cfg_);
    cfg_.netVer = netVer;
    // The latched versions stay unchanged while no firmware runs.
    if (mode_ != Mode::NoFirmware) LatchVersions();
}

}  // namespace nimbra::sim
