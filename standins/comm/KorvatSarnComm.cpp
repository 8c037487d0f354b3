/*
 * Serves the command link to loggers as C calls over a platform local stream. A serial is listed,
 * then opened into a process-wide map keyed by serial. Send and receive look the link up by serial
 * and fail when none is stored. Every frame, both ways, is a 4-byte little-endian length followed
 * by that many bytes.
 */
#include "maker/KorvatSarnComm.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Deadline.h"
#include "platform/Devices.h"
#include "platform/LocalStream.h"

namespace {

namespace platform = nimbra::platform;
using platform::Deadline;
using Link = platform::LocalStream;

// Bounds the connect, the greeting read, each of a send's two writes, and the base of every
// receive.
constexpr int kBaseTimeoutMs = 2000;
constexpr int kMaxWaitUnits = 3600;  // keeps the time-out arithmetic far from overflow

// Open links by serial. Leaked on purpose: a thread still exchanging while the
// process exits never meets a destroyed map.
std::mutex& LinksMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::uint32_t, std::unique_ptr<Link>>& Links() {
    static auto* links = new std::map<std::uint32_t, std::unique_ptr<Link>>;
    return *links;
}

// Hands the serial's link to the caller and drops it from the map, or returns null when there is
// none. The caller destroys the link after the lock has been released.
std::unique_ptr<Link> TakeLink(std::uint32_t serial) {
    std::lock_guard lock(LinksMutex());
    auto it = Links().find(serial);
    if (it == Links().end()) return nullptr;
    std::unique_ptr<Link> link = std::move(it->second);
    Links().erase(it);
    return link;
}

Link* FindLink(std::uint32_t serial) {
    std::lock_guard lock(LinksMutex());
    auto it = Links().find(serial);
    return it == Links().end() ? nullptr : it->second.get();
}

}  // namespace

extern "C" {

// Copies at most capacity serials and returns how many it copied: with three found and capacity 2,
// the first two are written and 2 is returned. Capacity 0 returns 0.
int KorvatSarn_GetSerial(uint32_t* serials, int capacity, uint16_t productId, int /*mode*/) {
    if (serials == nullptr || capacity < 0) return KORVATSARN_COMM_FAILED;
    // Empty outside the virtual bus: the real transport is the maker's library.
    const auto found = platform::CommandLinkLoggers(productId);
    const int n = static_cast<int>(std::min<std::size_t>(found.size(), static_cast<std::size_t>(capacity)));
    for (int i = 0; i < n; ++i) serials[i] = found[static_cast<std::size_t>(i)];
    return n;
}

int KorvatSarn_OpenUSBComm(uint32_t serial) {
    TakeLink(serial);  // an old link of this serial is closed
    const std::string path = platform::CommandLinkEntry(serial);
    if (path.empty()) return KORVATSARN_COMM_FAILED;
    // Started before the connect, so the greeting read only gets what the connect left: a connect
    // that took 1500 ms leaves 500 ms.
    const Deadline deadline(kBaseTimeoutMs);
    auto link = std::make_unique<Link>();
    if (!link->Connect(path, kBaseTimeoutMs)) return KORVATSARN_COMM_FAILED;
    unsigned char greeting = 0xFF;
    if (!link->ReadAll(&greeting, 1, deadline.RemainingMs())) return KORVATSARN_COMM_FAILED;
    // Any non-zero first byte is a refusal. The new link is then dropped, and since the old one
    // was already taken out, no link stays stored for this serial.
    if (greeting != 0) return KORVATSARN_COMM_REFUSED;
    std::lock_guard lock(LinksMutex());
    Links()[serial] = std::move(link);
    return KORVATSARN_COMM_OK;
}

int KorvatSarn_SendComm(uint32_t serial, const unsigned char* frame, int length) {
    if (length < 0 || (frame == nullptr && length > 0)) return KORVATSARN_COMM_FAILED;
    Link* link = FindLink(serial);
    if (!link) return KORVATSARN_COMM_FAILED;
    const std::uint32_t len = static_cast<std::uint32_t>(length);
    // Length low byte first: 300 goes out as 0x2C, 0x01, 0, 0.
    const unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                     static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    // Each write has its own 2000 ms, so a send may take up to about 4000 ms. A zero-length frame
    // is the header alone.
    if (!link->WriteAll(header, sizeof header, kBaseTimeoutMs)) return KORVATSARN_COMM_FAILED;
    if (length > 0 && !link->WriteAll(frame, static_cast<std::size_t>(length), kBaseTimeoutMs))
        return KORVATSARN_COMM_FAILED;
    return KORVATSARN_COMM_OK;
}

int KorvatSarn_RecvComm(uint32_t serial, unsigned char* buffer, int capacity, int wait) {
    if (capacity < 0 || (buffer == nullptr && capacity > 0)) return KORVATSARN_COMM_FAILED;
    Link* link = FindLink(serial);
    if (!link) return KORVATSARN_COMM_FAILED;
    const int units = std::clamp(wait, 0, kMaxWaitUnits);
    // wait counts whole seconds on top of the base: wait 5 gives 7000 ms, and a negative wait
    // gives 2000 ms. The clamp tops it at 3,602,000 ms.
    const Deadline deadline(kBaseTimeoutMs + 1000 * units);

    unsigned char header[4];
    if (!link->ReadAll(header, sizeof header, deadline.RemainingMs())) return KORVATSARN_COMM_FAILED;
    const std::int32_t announced = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
        static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24);
    // The length is taken as signed, so one with its top bit set is refused rather than read.
    if (announced < 0) return KORVATSARN_COMM_FAILED;
    // Only what fits is read; the rest goes with the link when it is closed.
    const int take = std::min(static_cast<int>(announced), capacity);
    if (take > 0 && !link->ReadAll(buffer, static_cast<std::size_t>(take), deadline.RemainingMs()))
        return KORVATSARN_COMM_FAILED;
    // The count actually read, less than the announced length when capacity was smaller: 100
    // announced into 64 bytes returns 64.
    return take;
}

int KorvatSarn_CloseComm(uint32_t serial) {
    return TakeLink(serial) ? KORVATSARN_COMM_OK : KORVATSARN_COMM_FAILED;
}

}  // extern "C"
