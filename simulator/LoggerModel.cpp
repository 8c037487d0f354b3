/*
 * This file holds the logger's mode and passes its inputs to three models: latch writes, line
 * bytes and command-link traffic go to the boot loader, network module and command link. Their
 * Output comes back through Apply as processing time and queued sends on the line pacer. Latch
 * edges move the logger between Reset, BootLoader and NormalFirmware. A command-link reply meant
 * for the network module turns normal firmware into NetModuleUpdate, and the network model's leave
 * turns it back and re-reads the versions. A stall from the network model holds the unread rest of
 * a line read in stalledRx_ until ReleaseLine.
 */
#include "simulator/LoggerModel.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace nimbra::sim {

namespace {
// This is the line speed outside the boot loader, compared against the tty's speed in LineBytes.
constexpr int kFastBaud = 115200;
}

// Initialisation follows declaration order: cfg_ is moved in before InitialFlash reads it, and
// faults_, notes_ and flash_ exist before loader_, net_ and link_ receive them.
LoggerModel::LoggerModel(LoggerConfig config, const Timing& timing, TimePoint origin, Transcript::Now now)
    : cfg_(std::move(config)), notes_(origin, now), flash_(InitialFlash(cfg_)), line_(timing.paced, now()),
      loader_(flash_, faults_, notes_, timing), net_(faults_, notes_, timing), link_(faults_, notes_) {}

// Every text is parsed before any fault is added, so one bad entry leaves faults_ untouched. A
// port-held fault not tied to a reopen asks for the lock at once, and the last such fault decides
// heldWithoutLock_.
bool LoggerModel::TakeConfiguredFaults() {
    FaultList taken;
    for (const std::string& text : cfg_.faults) {
        auto f = ParseFault(text);
        if (!f) return false;
        taken.push_back(*f);
    }
    for (Fault& f : taken) {
        if (f.kind == FaultKind::PortHeld && !f.atReopen) {
            heldWanted_ = true;
            heldWithoutLock_ = f.noLock;
        }
        faults_.push_back(std::move(f));
    }
    return true;
}

// Latch 1 means out of reset with bit 1 clear, so plugging in starts normal firmware at once. The
// count of product opens starts again from zero.
void LoggerModel::Plugged(const std::string& what, bool portWatched) {
    productOpens_ = 0;
    portWatched_ = portWatched;
    latch_ = 1;
    notes_.Note("plugged in: " + what);
    StartFirmware();
}

// Stalled bytes are dropped unread here, whereas ReleaseLine feeds them.
void LoggerModel::Unplugged(const char* why) {
    line_.Clear();
    lineStalled_ = false;
    stalledRx_.clear();
    loader_.Stop();
    net_.Leave();
    link_.CloseAll();
    mode_ = Mode::Unplugged;
    notes_.Note(std::string("unplugged (") + why + ")");
}

// A live gpio-fail fault refuses the write with answer 1 and leaves the latch unchanged. Otherwise
// bit 0 is the reset line, active low, and bit 1 picks loader (set) or firmware (clear) on
// release. Example: latch 0003, mask 0001 value 0000 gives 0002 and enters reset. Writing 0001
// under the same mask then starts the loader.
std::uint8_t LoggerModel::Latch(std::uint16_t mask, std::uint16_t value, TimePoint now) {
    std::uint8_t answer = 0;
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
    notes_.Note(text);
    if (answer) return answer;
    const bool wasReset = !(latch_ & 1);
    latch_ = static_cast<std::uint16_t>((latch_ & ~mask) | (value & mask));
    const bool reset = !(latch_ & 1);
    if (!wasReset && reset) {
        EnterReset(now);
    } else if (wasReset && !reset) {
        if (latch_ & 2) StartLoader(now);
        else StartFirmware();
    }
    return answer;
}

// Processing time is added even when unplugged, but sends are dropped then.
void LoggerModel::Apply(const Output& out) {
    line_.AddProcessing(out.processingMs);
    if (mode_ == Mode::Unplugged) return;
    for (const Send& s : out.sends) line_.Queue(s);
}

// The queue and models are cleared first, so the held bytes fed by ReleaseLine are taken in Reset
// mode and only counted as ignored. Passing ttyBaud 0 counts as no mismatch.
void LoggerModel::EnterReset(TimePoint now) {
    notes_.FlushCount();
    mode_ = Mode::Reset;
    line_.Clear();
    loader_.Stop();
    net_.Leave();
    notes_.Note("held in reset");
    // The module in reset no longer holds the line back; what backed up reaches a target in reset.
    ReleaseLine(now, 0);
}

// The network version now comes from the network model, with the configured text as fallback.
void LoggerModel::LatchVersions() {
    reportedFw_ = FindVersionTag(flash_.data(), flash_.size(), kFirmVersionMarker);
    if (reportedFw_.empty()) reportedFw_ = cfg_.firmVer;
    reportedNet_ = net_.FirmwareVersion();
    if (reportedNet_.empty()) reportedNet_ = cfg_.netVer;
}

// With cfg_.checkImage off, a broken image still boots and the note says so. When nothing starts,
// the versions are cleared.
void LoggerModel::StartFirmware() {
    std::string why;
    const ImageState image = CheckFirmwareImage(flash_, &why);
    if (!FirmwareStarts(image, cfg_.checkImage)) {
        // What a logger with a broken image does: nothing runs, so nothing reports.
        mode_ = Mode::NoFirmware;
        reportedFw_.clear();
        reportedNet_.clear();
        notes_.Note("normal firmware does not start: " + why + "; the command link stays silent");
        return;
    }
    if (!FirmwareStarts(image)) why += "; started all the same: this firmware does not check its image";
    mode_ = Mode::NormalFirmware;
    boots_++;
    LatchVersions();
    notes_.Note("normal firmware started (boot " + std::to_string(boots_) + "; " + why + "), FWV " + reportedFw_ +
                ", NETV " + reportedNet_);
}

// The pacer resumes at now before the loader's start output, its announcement, is queued through
// Apply.
void LoggerModel::StartLoader(TimePoint now) {
    notes_.FlushCount();
    mode_ = Mode::BootLoader;
    line_.Resume(now);
    Apply(loader_.Start(now));
}

// The network model is told the port counts as open when the product holds it open, or when opens
// are not watched.
void LoggerModel::EnterNetUpdate(TimePoint now) {
    notes_.FlushCount();
    mode_ = Mode::NetModuleUpdate;
    line_.Resume(now);
    net_.Enter(now, productOpens_ > 0 || !portWatched_);
}

bool LoggerModel::ProtocolMode() const { return mode_ == Mode::BootLoader || mode_ == Mode::NetModuleUpdate; }

// The loader's byte time follows its current baud, while the network module's is fixed.
double LoggerModel::LineByteSeconds() const {
    return mode_ == Mode::BootLoader ? loader_.ByteSeconds() : NetModuleModel::kByteSeconds;
}

// Each byte gets its arrival time and burst flag from the pacer. Returns true only when the loader
// signals vanish, and the bytes after it are dropped. Each loader switch to the fast line fires
// every live at-reopen port-held fault. A network leave returns to normal firmware and re-reads
// the versions, since the update may have written a new image.
bool LoggerModel::LineBytes(const std::uint8_t* p, std::size_t n, TimePoint now, int ttyBaud) {
    // A read's bytes are taken as the line stood when the read began.
    const double bt = LineByteSeconds();
    const int baud = mode_ == Mode::BootLoader ? loader_.Baud() : kFastBaud;
    const bool protocol = ProtocolMode();
    // Example: with the loader at 9600 and the tty at 115200, every byte of the read is counted as
    // garbage and none reaches the loader.
    const bool wrongSpeed = protocol && ttyBaud != 0 && ttyBaud != baud;
    for (std::size_t i = 0; i < n; ++i) {
        const LinePacer::Arrival arrival = line_.Receive(now, bt);
        if (!protocol) {
            notes_.Count(mode_ == Mode::Reset        ? "byte ignored (held in reset)"
                         : mode_ == Mode::NoFirmware ? "byte ignored (no firmware running)"
                                                     : "byte ignored (normal firmware)");
            continue;
        }
        if (wrongSpeed) {
            notes_.Count("garbage byte (tty at " + std::to_string(ttyBaud) + " baud, line at " + std::to_string(baud) +
                         ")");
            continue;
        }
        if (mode_ == Mode::BootLoader) {
            line_.CountTaken(bt, arrival.newBurst && loader_.Echoing());  // the echo of a burst's last byte trails
            const BootLoaderModel::Output out = loader_.Receive(p[i], arrival.at);
            Apply(out);
            if (out.vanish) return true;
            if (out.fastLine) {
                for (Fault& f : faults_) {
                    if (f.kind == FaultKind::PortHeld && f.atReopen && f.Live()) {
                        f.fired++;
                        heldWanted_ = true;
                        heldWithoutLock_ = f.noLock;
                        notes_.Note("fault " + f.faultText + ": taking the port's lock");
                    }
                }
            }
        } else {
            line_.CountTaken(bt, false);
            const NetModuleModel::Output out = net_.Receive(p[i], arrival.at);
            Apply(out);
            if (out.leave) {
                mode_ = Mode::NormalFirmware;
                net_.Leave();
                LatchVersions();
                notes_.Note("versions now FWV " + reportedFw_ + ", NETV " + reportedNet_);
            }
            if (out.stall) lineStalled_ = true;
        }
        if (lineStalled_) {
            stalledRx_.assign(p + i + 1, p + n);
            return false;
        }
    }
    return false;
}

// net_.Resume restarts its time-out before the held bytes are fed in the current mode. If they
// stall the line again, the remainder goes back into stalledRx_.
void LoggerModel::ReleaseLine(TimePoint now, int ttyBaud) {
    if (!lineStalled_) return;
    lineStalled_ = false;
    net_.Resume(now);
    Bytes held;
    held.swap(stalledRx_);
    notes_.Note("the line flows again (" + std::to_string(held.size()) + " bytes held)");
    if (!held.empty() && mode_ != Mode::Unplugged) LineBytes(held.data(), held.size(), now, ttyBaud);
}

void LoggerModel::PortOpened(TimePoint now) {
    productOpens_++;
    if (mode_ == Mode::NetModuleUpdate) net_.PortOpened(now);
}

// An unmatched close leaves the count at zero instead of going negative.
void LoggerModel::PortClosed() {
    if (productOpens_ > 0) productOpens_--;
}

std::uint8_t LoggerModel::LinkOpen(int id) { return link_.Open(id, mode_); }

void LoggerModel::LinkClosed(int id) { link_.Close(id); }

void LoggerModel::LinkData(int id, const std::uint8_t* p, std::size_t n, TimePoint now) {
    link_.Receive(id, p, n, now, mode_, CommandLinkModel::Values{reportedFw_, reportedNet_, cfg_.ac});
}

// A reply meant for the network module switches only normal firmware into the update mode. In
// other modes the reply is still returned and the mode stays.
std::optional<CommandLinkModel::Reply> LoggerModel::TakeLinkReply(TimePoint now) {
    auto r = link_.TakeDue(now);
    if (r && r->toNetModule && mode_ == Mode::NormalFirmware) EnterNetUpdate(now);
    return r;
}

// The network model is told whether the line flows, so a stall can change its deadline.
TimePoint LoggerModel::Deadline() const {
    return std::min({link_.Deadline(), net_.Deadline(!lineStalled_), loader_.Deadline()});
}

void LoggerModel::OnTime(TimePoint now) {
    const NetModuleModel::Output out = net_.OnTime(now, !lineStalled_);
    Apply(out);
    loader_.OnTime(now);
}

// Unlike TakeConfiguredFaults, the fault takes effect at once. Only a port-held fault not tied to
// a reopen asks for the lock now.
std::optional<FaultKind> LoggerModel::AddFault(const std::string& faultText) {
    auto f = ParseFault(faultText);
    if (!f) return std::nullopt;
    faults_.push_back(*f);
    notes_.Note("fault added: " + faultText);
    if (f->kind == FaultKind::PortHeld && !f->atReopen) {
        heldWanted_ = true;
        heldWithoutLock_ = f->noLock;
    }
    return f->kind;
}

// The returned flag says whether any product-string or usb-serial fault was removed, which changes
// what UsbIdentity reports.
bool LoggerModel::ClearFaults() {
    bool identity = false;
    for (const Fault& f : faults_) identity |= f.kind == FaultKind::ProductString || f.kind == FaultKind::UsbSerial;
    faults_.clear();
    heldWanted_ = false;
    heldWithoutLock_ = false;
    return identity;
}

// Starts from the configured values. A later fault of the same kind overrides an earlier one.
LoggerModel::Identity LoggerModel::UsbIdentity() const {
    Identity id{cfg_.productString, cfg_.usbSerial};
    for (const Fault& f : faults_) {
        if (f.kind == FaultKind::ProductString) id.productString = f.text;
        if (f.kind == FaultKind::UsbSerial) id.serial = f.text;
    }
    return id;
}

// The comparison runs before cfg_.firmVer changes, since InitialFlash depends on it. A flash
// loaded from cfg_.flash or rewritten by the loader is kept. In NoFirmware the versions stay
// cleared.
void LoggerModel::SetVersions(const std::string& firmVer, const std::string& netVer) {
    // While the flash still holds the simulator's own initial firmware, that firmware
    // becomes the one of the new version.
    const bool initial = cfg_.flash.empty() && flash_ == InitialFlash(cfg_);
    cfg_.firmVer = firmVer;
    if (initial) flash_ = InitialFlash(cfg_);
    cfg_.netVer = netVer;
    if (mode_ != Mode::NoFirmware) LatchVersions();
}

bool LoggerModel::WriteEvidence(const std::string& dir) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool ok = true;
    {
        std::ofstream out(dir + "/flash.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash_.data()), static_cast<std::streamsize>(flash_.size()));
        ok &= static_cast<bool>(out);
    }
    // Old segment files are removed first so no stale segment outlives its store entry. A matching
    // name is 16 characters: "net-", eight hex digits, ".bin".
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("net-", 0) == 0 && name.size() == 16 && name.substr(12) == ".bin") fs::remove(e.path(), ec);
    }
    {
        std::ofstream list(dir + "/net-store.txt", std::ios::trunc);
        list << "# network module store: start address, length (hex), file\n";
        for (const auto& [addr, bytes] : net_.Store()) {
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
        for (const auto& [addr, len] : net_.Records()) {
            char line[48];
            std::snprintf(line, sizeof line, "D %08x %zx\n", addr, len);
            list << line;
        }
        // The result is false when writing the flash, any segment, the list or the transcript
        // failed.
        ok &= static_cast<bool>(list);
    }
    if (!net_.LastErase().empty()) {
        std::ofstream out(dir + "/net-erase.bin", std::ios::binary | std::ios::trunc);
        out.write(net_.LastErase().data(), static_cast<std::streamsize>(net_.LastErase().size()));
    }
    {
        std::ofstream out(dir + "/transcript.txt", std::ios::trunc);
        notes_.Write(out);
        const Stats stats = line_.GetStats();
        char line[200];
        std::snprintf(line, sizeof line,
                      "stats: %llu bytes to the device, %llu from it, line %.6f s, processing %.6f s, bound %.6f s\n",
                      static_cast<unsigned long long>(stats.bytesToDevice),
                      static_cast<unsigned long long>(stats.bytesFromDevice), stats.lineSeconds, stats.processingSeconds,
                      stats.BoundSeconds());
        out << line;
        ok &= static_cast<bool>(out);
    }
    return ok;
}

}  // namespace nimbra::sim
