/*
 * Runs a set of simulated loggers behind one facade. Start checks the configuration, prepares the
 * bus directory and its no-command-link marker, then builds and starts one Logger per
 * LoggerConfig, all sharing one SimClock and one time origin. Each per-logger call resolves its
 * index through Impl::At and does nothing, or returns a neutral value, when the index names no
 * logger. Reads pass a lambda over the LoggerModel to Logger::Read, and changes pass one to
 * Logger::Change. The started flag makes a repeated Start or Stop a no-op, and the destructor runs
 * Stop.
 */
#include "simulator/Simulator.h"

#include <cerrno>
#include <filesystem>
#include <set>

#include "bus/VirtualBus.h"
#include "simulator/BusSockets.h"
#include "simulator/Logger.h"

namespace nimbra::sim {

struct Simulator::Impl {
    SimConfig config;
    SimClock clock;
    // Held in configuration order; the position is the logger number that every per-logger method
    // takes.
    std::vector<std::unique_ptr<Logger>> loggers;
    bool started = false;

    // Before Start, or after a failed one, the vector is empty and every index gives nullptr; with
    // two loggers, At(2) and At(-1) also give nullptr.
    Logger* At(int i) const {
        if (i < 0 || static_cast<std::size_t>(i) >= loggers.size()) return nullptr;
        return loggers[static_cast<std::size_t>(i)].get();
    }
};

Simulator::Simulator(SimConfig config) : impl_(std::make_unique<Impl>()) {
    // Nothing touches the disk until Start.
    impl_->config = std::move(config);
}

Simulator::~Simulator() { Stop(); }

int Simulator::Start() {
    Impl& m = *impl_;
    // A second Start returns 0 without checking the configuration again.
    if (m.started) return 0;
    if (m.config.busDir.empty() || m.config.loggers.empty()) return -EINVAL;
    std::set<int> coms;
    std::set<std::pair<int, std::uint32_t>> links;
    for (const LoggerConfig& l : m.config.loggers) {
        // COM numbers must lie in 1..255 and be unique; a duplicate makes the set insert fail.
        if (l.com < 1 || l.com > 255 || !coms.insert(l.com).second) return -EINVAL;
        // Only the (product id, serial) pair must be unique, so two loggers may share a serial
        // when their product ids differ.
        if (!links.insert({l.productId, l.serial}).second) return -EINVAL;
    }
    std::error_code ec;
    std::filesystem::create_directories(m.config.busDir, ec);
    // Returns the negated error code, in the same negative form as the -EINVAL results.
    if (ec) return -ec.value();
    const std::string noLink = bus::NoCommandLinkPath(m.config.busDir);
    // The marker exists only while the loggers serve no command link; with the link on, a leftover
    // marker is removed and a failed removal is ignored.
    if (m.config.commandLink) {
        std::filesystem::remove(noLink, ec);
    } else if (!bus::WriteFileAtomically(noLink, "no command link\n")) {
        return -EIO;
    }
    // One origin is taken before any logger is built, so all transcripts and stats share the same
    // zero point.
    const TimePoint origin = m.clock.Now();
    for (const LoggerConfig& l : m.config.loggers) {
        m.loggers.push_back(std::make_unique<Logger>(l, m.config.timing, m.config.busDir, m.config.checkLineSpeed,
                                                     m.config.commandLink, m.clock, origin));
        int rc = m.loggers.back()->Start();
        if (rc != 0) {
            // Destroys the loggers already started; started stays false, so Stop will do nothing.
            m.loggers.clear();
            return rc;
        }
    }
    m.started = true;
    return 0;
}

void Simulator::Stop() {
    Impl& m = *impl_;
    if (!m.started) return;
    // The loggers are stopped but kept, so evidence, GetStats and the other readers still work
    // after Stop.
    for (auto& l : m.loggers) l->Stop();
    if (!m.config.commandLink) {
        std::error_code ec;
        std::filesystem::remove(bus::NoCommandLinkPath(m.config.busDir), ec);
    }
    // The result of writing evidence is not checked here.
    if (!m.config.evidenceDir.empty()) WriteEvidence(m.config.evidenceDir);
    m.started = false;
}

bool Simulator::AddFault(int logger, const std::string& faultText) {
    Logger* l = impl_->At(logger);
    return l && l->AddFault(faultText);
}

void Simulator::ClearFaults(int logger) {
    if (Logger* l = impl_->At(logger)) l->ClearFaults();
}

std::vector<std::uint8_t> Simulator::Flash(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.Flash(); }) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> Simulator::NetBytes(int logger, std::uint32_t address, std::size_t length) const {
    Logger* l = impl_->At(logger);
    // An unknown logger reads as erased flash: length bytes of 0xFF, the same size a real read
    // returns.
    return l ? l->Read([&](const LoggerModel& m) { return m.Net().Read(address, length); })
             : std::vector<std::uint8_t>(length, 0xFF);
}

std::vector<std::pair<std::uint32_t, std::size_t>> Simulator::NetRecords(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.Net().Records(); })
             : std::vector<std::pair<std::uint32_t, std::size_t>>{};
}

std::string Simulator::LastNetEraseCommand(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.Net().LastErase(); }) : std::string{};
}

std::vector<std::string> Simulator::Transcript(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.Notes().Lines(); }) : std::vector<std::string>{};
}

bool Simulator::WriteEvidence(const std::string& dir) const {
    bool ok = true;
    for (std::size_t i = 0; i < impl_->loggers.size(); ++i) {
        // The first logger's files lie in `dir` itself, the others' in logger<i>/.
        const std::string d = i == 0 ? dir : dir + "/logger" + std::to_string(i);
        // The &= keeps going after a failure, so every logger still gets its evidence written.
        ok &= impl_->loggers[i]->Read([&](const LoggerModel& m) { return m.WriteEvidence(d); });
    }
    // False also when there are no loggers, since then nothing was written.
    return ok && !impl_->loggers.empty();
}

Stats Simulator::GetStats(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.GetStats(); }) : Stats{};
}

void Simulator::ResetStats(int logger) {
    // The reset time comes from the simulator clock, which includes any AdvanceClock offset.
    const TimePoint now = impl_->clock.Now();
    if (Logger* l = impl_->At(logger)) l->Change([&](LoggerModel& m) { m.ResetStats(now); });
}

Mode Simulator::CurrentMode(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.CurrentMode(); }) : Mode::Unplugged;
}

int Simulator::BootCount(int logger) const {
    Logger* l = impl_->At(logger);
    return l ? l->Read([](const LoggerModel& m) { return m.BootCount(); }) : 0;
}

void Simulator::Unplug(int logger) {
    if (Logger* l = impl_->At(logger)) l->Unplug();
}

void Simulator::Plug(int logger) {
    if (Logger* l = impl_->At(logger)) l->Plug();
}

void Simulator::SetAc(int logger, const std::string& ac) {
    if (Logger* l = impl_->At(logger)) l->Change([&](LoggerModel& m) { m.SetAc(ac); });
}

void Simulator::SetVersions(int logger, const std::string& firmVer, const std::string& netVer) {
    if (Logger* l = impl_->At(logger)) l->Change([&](LoggerModel& m) { m.SetVersions(firmVer, netVer); });
}

void Simulator::AdvanceClock(std::chrono::milliseconds d) {
    impl_->clock.Advance(d);
    // Sync makes the loggers run whatever fell due under the new time before this returns.
    Sync();
}

void Simulator::Sync() {
    for (auto& l : impl_->loggers) l->Sync();
}

bool Simulator::WaitForMode(int logger, Mode mode, std::chrono::milliseconds timeout) {
    Logger* l = impl_->At(logger);
    return l && l->WaitForMode(mode, timeout);
}

}  // namespace nimbra::sim
