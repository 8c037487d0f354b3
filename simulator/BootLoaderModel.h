// The target's serial boot loader in ROM: frames in, echo and status frames out, the
// flash erased, programmed and verified. Line speed 9600 until the baud-rate command
// is accepted, then 115200 (8N2).
#pragma once

#include "simulator/Faults.h"
#include "simulator/ModelTypes.h"
#include "simulator/Simulator.h"
#include "simulator/Transcript.h"

namespace nimbra::sim {

class BootLoaderModel {
public:
    // `flash` is the logger's, which outlives the boot loader's runs.
    BootLoaderModel(Bytes& flash, FaultList& faults, Transcript& transcript, const Timing& timing);

    struct Output : sim::Output {
        bool vanish = false;    // fault vanish: the logger is unplugged instead of answering
        bool fastLine = false;  // the baud-rate command was accepted: the line now runs at 115200
    };

    // Reset released with boot mode high: the announcement byte at 9600 baud.
    Output Start(TimePoint now);
    // Reset or unplug: a frame half in and a data phase are gone.
    void Stop();
    // One byte from the product, arrived at `t`.
    Output Receive(std::uint8_t b, TimePoint t);

    int Baud() const { return baud_; }
    double ByteSeconds() const { return 11.0 / baud_; }  // 8N2
    bool Echoing() const { return !echoOff_; }

    // A frame that stops arriving is dropped after this much silence, as the target's
    // receive time-out would.
    static constexpr int kIncompleteFrameMs = 500;
    TimePoint Deadline() const;
    void OnTime(TimePoint now);

private:
    struct FrameParser {
        bool inFrame = false;
        std::size_t need = 0;  // total frame length once LEN is known, 0 before
        Bytes bytes;
        TimePoint last{};
    };
    struct BlockContext {
        bool active = false;
        std::uint8_t cmd = 0;
        std::uint32_t start = 0;
        int frames = 0;
        int next = 0;
        int block = 0;
        bool ok = true;
    };
    struct Effects {
        bool nak = false, silence = false, badsum = false, etb = false, vanish = false;
        int slowMs = 0;
    };

    void Frame(TimePoint t, Output& out);
    void DataFrame(const Bytes& f, bool sumOk, TimePoint t, Output& out);
    Effects FaultsAt(int cmd, int block, int frame);
    void SendStatus(Bytes status, const Effects& e, TimePoint t, int procMs, Output& out);

    Bytes& flash_;
    FaultList& faults_;
    Transcript& notes_;
    const int eraseMs_;
    const int blockProgramMs_;

    int baud_ = 9600;
    bool echoOff_ = false;
    FrameParser parser_;
    BlockContext ctx_;
};

}  // namespace nimbra::sim
