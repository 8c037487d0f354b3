// One logger behind its bridge, as the product meets it through the line, the latch
// and the command link: the modes that the latch and the firmware select, the flash,
// the versions reported, the faults, the transcript, and the four models that do the
// talking (boot loader, network module, command link, line pacer). Like them it holds
// no descriptor and reads no clock: the bus side (Logger) tells it what happened and
// when, and takes from it the bytes and deadlines it gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "simulator/BootLoaderModel.h"
#include "simulator/CommandLinkModel.h"
#include "simulator/Faults.h"
#include "simulator/LinePacer.h"
#include "simulator/ModelTypes.h"
#include "simulator/NetModuleModel.h"
#include "simulator/Simulator.h"
#include "simulator/Transcript.h"

namespace nimbra::sim {

class LoggerModel {
public:
    // The transcript's stamps count from `origin` on the clock `now` reads.
    LoggerModel(LoggerConfig config, const Timing& timing, TimePoint origin, Transcript::Now now);
    LoggerModel(const LoggerModel&) = delete;
    LoggerModel& operator=(const LoggerModel&) = delete;

    // The configured faults; false (and none taken) when one is not understood.
    bool TakeConfiguredFaults();

    // --- what the bus side reports
    // The bridge is there (`what` says where); `portWatched`: opens of the port are reported.
    void Plugged(const std::string& what, bool portWatched);
    void Unplugged(const char* why);
    // A latch write; the answer byte (0 written).
    std::uint8_t Latch(std::uint16_t mask, std::uint16_t value, TimePoint now);
    // Whether the device takes the line's bytes as protocol now (so the tty's speed matters).
    bool ProtocolMode() const;
    // Bytes read from the line at `now`; `ttyBaud` is the speed the product's tty is set
    // to (0: unknown, taken as right). True when the logger vanished (fault): the bus
    // side unplugs it.
    bool LineBytes(const std::uint8_t* p, std::size_t n, TimePoint now, int ttyBaud);
    // Fault line-stall: the line is not read meanwhile.
    bool LineStalled() const { return lineStalled_; }
    // The line flows again; the bytes held are taken as the mode of the moment says.
    void ReleaseLine(TimePoint now, int ttyBaud);
    void PortOpened(TimePoint now);
    void PortClosed();
    std::uint8_t LinkOpen(int id);
    void LinkClosed(int id);
    void LinkData(int id, const std::uint8_t* p, std::size_t n, TimePoint now);
    // The next command-link answer due (taking effect on the logger as it leaves).
    std::optional<CommandLinkModel::Reply> TakeLinkReply(TimePoint now);

    // Time: the earliest deadline of the models (not counting the line's queue), and
    // what falls due.
    TimePoint Deadline() const;
    void OnTime(TimePoint now);
    LinePacer& Line() { return line_; }

    // The port lock that the fault port-held wants taken.
    bool WantsPortHeld() const { return heldWanted_; }
    // ... by a process that keeps it open without a lock (port-held:lock=none).
    bool PortHeldWithoutLock() const { return heldWithoutLock_; }

    // --- faults and the rest of the API
    std::optional<FaultKind> AddFault(const std::string& faultText);  // nullopt: not understood
    bool ClearFaults();  // true when an identity fault was among them
    struct Identity {
        std::string productString, serial;
    };
    Identity UsbIdentity() const;  // as the bridge reports it, faults included
    Transcript& Notes() { return notes_; }
    const Transcript& Notes() const { return notes_; }

    const Bytes& Flash() const { return flash_; }
    const NetModuleModel& Net() const { return net_; }
    Stats GetStats() const { return line_.GetStats(); }
    void ResetStats(TimePoint now) { line_.ResetStats(now); }
    Mode CurrentMode() const { return mode_; }
    int BootCount() const { return boots_; }
    void SetAc(const std::string& ac) { cfg_.ac = ac; }
    void SetVersions(const std::string& firmVer, const std::string& netVer);
    bool WriteEvidence(const std::string& dir) const;

private:
    void Apply(const Output& out);
    void EnterReset(TimePoint now);
    void StartFirmware();
    void StartLoader(TimePoint now);
    void EnterNetUpdate(TimePoint now);
    void LatchVersions();
    double LineByteSeconds() const;

    LoggerConfig cfg_;
    Transcript notes_;
    FaultList faults_;
    Bytes flash_;
    LinePacer line_;
    BootLoaderModel loader_;
    NetModuleModel net_;
    CommandLinkModel link_;

    Mode mode_ = Mode::Unplugged;
    std::uint16_t latch_ = 1;
    int boots_ = 0;
    std::string reportedFw_, reportedNet_;
    int productOpens_ = 0;
    bool portWatched_ = true;
    bool heldWanted_ = false;
    bool heldWithoutLock_ = false;
    // Fault line-stall: the pty is not read, so the product's writes back up in the
    // kernel's buffer; bytes of the last read past the stall point wait here.
    bool lineStalled_ = false;
    Bytes stalledRx_;
};

}  // namespace nimbra::sim
