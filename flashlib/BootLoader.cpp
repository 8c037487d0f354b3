// Boot-loader framing and the control steps before programming.
#include "flashlib/FlashCore.h"

#include "maker/CP210xRuntime.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace nimbra::flash {
namespace {

using platform::DispatchThreadMessages;
using platform::Queue;

constexpr int kPollMs = 10;

// The latch values of the bridge's two lines (bit 0 reset released, bit 1 boot mode).
constexpr unsigned short kBothLines = 3;
// Bit 0 set means reset released and bit 1 set means boot mode, so 0 holds the target in reset in
// normal mode, 2 holds it in reset with the boot line set, and 3 lets it run with the boot line
// set.
constexpr unsigned short kHeldNormal = 0, kHeldBoot = 2, kRunningBoot = 3;

void Wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void PurgeBoth(Line& port) {
    port.Purge(Queue::Output);
    port.Purge(Queue::Input);
}

// Sends a one-byte command frame and reads the 5-byte status that answers it.
CommandCode Command(Line& port, std::uint8_t code) {
    // Purging first keeps stale input from being read as this command's status.
    PurgeBoth(port);
    if (SendFrame(port, SOH, ETX, &code, 1) != kFrameSent) return kCommandSendError;
    std::uint8_t status[5] = {};
    port.Read(3000, status, 5, kPollMs);
    if (CheckFrame(status, 5) != kFrameValid) return kCommandCheckError;
    if (status[2] != ACK) return kCommandNak;
    return kCommandOk;
}

}  // namespace

// SUM is chosen so that LEN plus the payload plus SUM is 0 mod 256, which is what CheckFrame
// tests. For example, the one-byte payload 0x00 gives LEN 1, SUM 0xFF and the frame 01 01 00 FF
// 03, and the function returns 5. `out` must hold n + 5 bytes. LEN keeps only the low byte, so n =
// 256 is written as LEN 0.
int BuildFrame(std::uint8_t first, std::uint8_t last, const std::uint8_t* payload, int n, std::uint8_t* out) {
    // One zero byte beyond the frame, as the write's queue wait expects.
    std::memset(out, 0, static_cast<std::size_t>(n) + 5);
    out[0] = first;
    out[1] = static_cast<std::uint8_t>(n & 0xFF);
    std::uint8_t sum = static_cast<std::uint8_t>(0 - out[1]);
    for (int i = 0; i < n; ++i) {
        out[2 + i] = payload[i];
        sum = static_cast<std::uint8_t>(sum - payload[i]);
    }
    out[n + 2] = sum;
    out[n + 3] = last;
    return n + 4;
}

SendCode SendFrame(Line& port, std::uint8_t first, std::uint8_t last, const std::uint8_t* payload, int n) {
    if (n < 1 || n > kMaxPayload) return kFrameNotSent;
    std::uint8_t frame[kMaxPayload + 5];
    const int length = BuildFrame(first, last, payload, n, frame);
    if (WriteComPort(port, frame, length) < 0) return kFrameNotSent;
    // The line echoes what we send: read it back and drop it.
    port.Read(3000, frame, length, kPollMs);
    return kFrameSent;
}

// Bytes 1 through LEN + 1 are summed (LEN and the payload), then SUM is added. A 5-byte status is
// STX, 01, one status byte, SUM, ETX. The ETX test reads bytes[len + 3] only after the length has
// matched `expected`.
FrameCheck CheckFrame(const std::uint8_t* bytes, int expected) {
    if (bytes[0] != STX) return kFrameNoStx;
    const int len = bytes[1];
    if (expected != len + 4) return kFrameWrongLength;
    std::uint8_t sum = 0;
    for (int i = 1; i <= len + 1; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    if (static_cast<std::uint8_t>(sum + bytes[len + 2]) != 0) return kFrameBadSum;
    if (bytes[len + 3] != ETX) return kFrameNoEtx;
    return kFrameValid;
}

int Latch(Line& port, unsigned short mask, unsigned short value) { return port.Latch(mask, value); }

int SetBridgeGpio(platform::SerialPort& port, unsigned short mask, unsigned short latch) {
    return CP210xRT_WriteLatch(CP210xRT_PortOf(port.NativeHandle()), mask, latch);
}

// This ends with both lines low, so the target is left held in reset in normal mode.
ModeCode LeaveBootModeLines(Line& port) {
    if (Latch(port, kBothLines, kHeldBoot) != 0) return kModeSetError;
    Wait(20);
    if (Latch(port, kBothLines, kHeldNormal) != 0) return kModeResetError;
    return kModeOk;
}

// The target gets a one-byte announcement after reset is released. `announce` starts at 0xFF, so a
// read that stores nothing cannot pass as 0x00.
ModeCode Programming_Mode(Line& port, bool enter) {
    PurgeBoth(port);
    if (!enter) return LeaveBootModeLines(port);
    if (Latch(port, kBothLines, kHeldNormal) != 0) return kModeResetError;
    Wait(20);
    if (Latch(port, kBothLines, kHeldBoot) != 0) return kModeSetError;
    Wait(20);
    if (Latch(port, kBothLines, kRunningBoot) != 0) return kModeReleaseError;
    Wait(100);
    std::uint8_t announce = 0xFF;
    const int got = port.Read(4000, &announce, 1, kPollMs);
    return (got == 1 && announce == 0x00) ? kModeOk : kModeAckError;
}

// Each bare 0x00 is a single byte (only zero[0] is written), with 5 ms between them. The input
// purge drops their echoes. In the retry loop, a valid status without ACK waits 100 ms before the
// next attempt, while an invalid or missing one retries at once.
SynchroCode Reset_Synchro(Line& port, bool first) {
    PurgeBoth(port);
    if (first) {
        const std::uint8_t zero[2] = {0, 0};
        if (WriteComPort(port, zero, 1) < 0) return kSynchroZero1Error;
        Wait(5);
        if (WriteComPort(port, zero, 1) < 0) return kSynchroZero2Error;
        port.Purge(Queue::Input);
    }
    Wait(30);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Stop requests are kept per thread, so only a handler running on this thread through the
        // pump can set this run's stop.
        DispatchThreadMessages();
        // Sixteen attempts of up to 3 s each: a stop must not wait for all of them.
        if (CancelRequested()) return kSynchroStopped;
        Wait(1);
        PurgeBoth(port);
        const std::uint8_t reset = 0x00;
        if (SendFrame(port, SOH, ETX, &reset, 1) != kFrameSent) return kSynchroSendError;
        std::uint8_t status[5] = {};
        port.Read(3000, status, 5, kPollMs);
        if (CheckFrame(status, 5) == kFrameValid) {
            if (status[2] == ACK) return kSynchroOk;
            Wait(100);
        }
    }
    return kSynchroFail;
}

// No status is read, so kBaudRateOk only means the frame was written and its echo read.
BaudRateCode Change_BaudRate(Line& port) {
    PurgeBoth(port);
    const std::uint8_t payload[] = {0x9A, 0x00, 0x00, 0x0A, 0x01};
    return SendFrame(port, SOH, ETX, payload, sizeof payload) != kFrameSent ? kBaudRateSendError : kBaudRateOk;
}

// The 28 bytes that follow the ACK are read and discarded; neither their count nor their content
// is checked.
CommandCode Silicon_Signature(Line& port) {
    if (const CommandCode r = Command(port, 0xC0); r != kCommandOk) return r;
    std::uint8_t signature[28];
    port.Read(3000, signature, sizeof signature, kPollMs);  // the target's business
    return kCommandOk;
}

CommandCode Erace_Flash(Line& port) { return Command(port, 0x20); }

}  // namespace nimbra::flash
