// The logger's network module in its update mode: "$$$", prompts, the erase command,
// D records into its store and the closing command. The line runs 8N1 at 115200,
// without echo. The store outlives the update mode (and resets of the logger).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "simulator/Faults.h"
#include "simulator/ModelTypes.h"
#include "simulator/Simulator.h"
#include "simulator/Transcript.h"

namespace nimbra::sim {

class NetModuleModel {
public:
    NetModuleModel(FaultList& faults, Transcript& transcript, const Timing& timing);

    struct Output : sim::Output {
        bool stall = false;  // fault line-stall: from here on the module takes no more bytes
        bool leave = false;  // the closing command: the module has left its update mode
    };

    static constexpr double kByteSeconds = 10.0 / 115200;  // 8N1

    // Update mode entered at `now`. "$$$" must not reach a port that the product has
    // yet to open (its open purges): with the port open it follows after the module's
    // delay, else after the port's next open.
    void Enter(TimePoint now, bool portOpen);
    void PortOpened(TimePoint now);
    // The update mode ends (closing command, reset, unplug): what was under way goes.
    void Leave();
    // One byte from the product, arrived at `t`.
    Output Receive(std::uint8_t b, TimePoint t);
    // The line flows again after a stall: the record's receive time-out starts afresh.
    void Resume(TimePoint now);

    // "$$$" and a record's receive time-out (suspended while the line is stalled).
    TimePoint Deadline(bool lineFlows) const;
    Output OnTime(TimePoint now, bool lineFlows);

    // The store: regions of bytes by start address, the records since the last erase
    // command (address, data bytes) and that command's 64-byte block as received.
    const std::map<std::uint32_t, Bytes>& Store() const { return store_; }
    Bytes Read(std::uint32_t address, std::size_t length) const;
    const std::vector<std::pair<std::uint32_t, std::size_t>>& Records() const { return records_; }
    const std::string& LastErase() const { return lastErase_; }
    // The version tag of the firmware in the module's firmware area; empty without one.
    std::string FirmwareVersion() const;

private:
    struct State {
        bool dollarSent = false;
        bool waitOpen = false;
        TimePoint dollarDue = kNever;
        std::string line;
        std::size_t dataLeft = 0;
        std::uint32_t dataAddr = 0;
        Bytes data;
        TimePoint dataLast{};
        std::size_t eraseCapture = 0;
        bool eraseTextDone = false;
        std::string eraseBlock;
        int records = 0;
        bool firstPromptDone = false;
        int silentPokes = 0;  // >0 pokes still ignored; -1 all until the next command
    };
    enum class Prompt { First, Erase, Record, Poke };

    void SendDollar(TimePoint now, Output& out);
    void Line(TimePoint t, Output& out);
    void SendPrompt(Prompt kind, int record, TimePoint t, int procMs, Output& out);
    void Write(std::uint32_t addr, const Bytes& data);
    void Erase(const std::string& text);
    bool StallAt(int record);

    FaultList& faults_;
    Transcript& notes_;
    const int dollarDelayMs_;
    const int netEraseMs_;
    const int recordMs_;

    State s_;
    std::map<std::uint32_t, Bytes> store_;
    std::vector<std::pair<std::uint32_t, std::size_t>> records_;
    std::string lastErase_;
};

}  // namespace nimbra::sim
