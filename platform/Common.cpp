// The parts of the services that need no OS: the thread's message pump, the
// bounded drain, moving the owning objects, and the command-link entries of the bus.
#include "platform/Devices.h"
#include "platform/DevicesBus.h"
#include "platform/LocalStream.h"
#include "platform/MessagePump.h"
#include "platform/OutputDrain.h"
#include "platform/SerialPort.h"
#include "bus/VirtualBus.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace nimbra::platform {
namespace {

struct Pump {
    MessagePump fn = nullptr;
    void* context = nullptr;
};
thread_local Pump t_pump;

}  // namespace

void SetThreadMessagePump(MessagePump pump, void* context) {
    t_pump.fn = pump;
    t_pump.context = context;
}

void DispatchThreadMessages() {
    // A caller that registered nothing still gets its messages dispatched, as a
    // Windows caller of the six plain exports relies on.
    if (t_pump.fn) t_pump.fn(t_pump.context);
    else DispatchSystemMessages();
}

SerialPort::SerialPort(SerialPort&& other) noexcept { *this = std::move(other); }

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        Close();
        native_ = std::exchange(other.native_, kNoHandle);
        com_ = std::exchange(other.com_, 0);
        linesOnly_ = std::exchange(other.linesOnly_, false);
        settings_ = other.settings_;
        byteMicros_ = other.byteMicros_;
        readWaitMs_ = std::exchange(other.readWaitMs_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool SerialPort::Drain(int timeoutMs) {
    return DrainWithin([this] { return QueuedOutput(); }, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                       std::chrono::microseconds(std::max(byteMicros_, 1)));
}

LocalStream::LocalStream(LocalStream&& other) noexcept { *this = std::move(other); }

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        Close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

// Command-link entries exist on the virtual bus only: our stand-in of the maker's
// command-link library reaches loggers there and nowhere else, on either OS.
std::vector<std::uint32_t> CommandLinkLoggers(std::uint16_t productId) {
    const std::string dir = VirtualBusFolder();
    if (dir.empty()) return {};
    return bus::ListBusLoggers(dir, productId);
}

std::string CommandLinkEntry(std::uint32_t serial) {
    const std::string dir = VirtualBusFolder();
    if (dir.empty()) return {};
    return bus::FindCommandLink(dir, serial);
}

BridgeResult BusLatchExchange(const std::string& dir, int com, std::uint16_t mask, std::uint16_t latch) {
    LocalStream s;
    if (!s.Connect(bus::GpioSocketPath(dir, com), 2000)) return BridgeResult::NotFound;
    const unsigned char request[4] = {static_cast<unsigned char>(mask & 0xFF), static_cast<unsigned char>(mask >> 8),
                                      static_cast<unsigned char>(latch & 0xFF), static_cast<unsigned char>(latch >> 8)};
    unsigned char answer = 0xFF;
    if (!s.WriteAll(request, sizeof request, 2000) || !s.ReadAll(&answer, 1, 2000)) return BridgeResult::IoFailed;
    return answer == 0 ? BridgeResult::Ok : BridgeResult::IoFailed;
}

}  // namespace nimbra::platform
