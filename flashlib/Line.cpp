// The library's write rule, the same on every OS and every line.
#include "flashlib/Line.h"

#include "platform/Deadline.h"
#include "flashlib/FlashCore.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace nimbra::flash {

int WriteComPort(Line& line, const void* data, int n) {
    // Room for the bytes before the first zero byte is all the queue has to give;
    // the scan stays inside the n bytes given.
    const auto* p = static_cast<const unsigned char*>(data);
    const void* zero = (n > 0 && p) ? std::memchr(p, 0, static_cast<std::size_t>(n)) : nullptr;
    const long long allowed = zero ? n - (static_cast<const unsigned char*>(zero) - p) : 0;
    const auto start = platform::SteadyClock::now();
    for (;;) {
        platform::DispatchThreadMessages();
        const long long queued = line.QueuedOutput();
        if (queued < 0 || queued <= allowed) break;
        // A queue that never drains (a flow-controlled or stalled line) must not hold
        // the caller for ever: after the write time-out the write itself decides.
        if (platform::ElapsedMs(start) >= line.WriteTimeoutMs()) break;
        // Sleep about as long as the surplus takes to leave, between 1 and 10 ms.
        const long long us =
            std::clamp<long long>((queued - allowed) * std::max(line.ByteMicros(), 1), 1000, 10000);
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    return line.Write(data, n);
}

int PortLine::Latch(unsigned short mask, unsigned short value) { return SetBridgeGpio(port_, mask, value); }

}  // namespace nimbra::flash
