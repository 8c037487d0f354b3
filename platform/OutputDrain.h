// Waiting for a port's output queue to empty, within a time limit. A module that
// stops taking bytes keeps a USB-serial driver's queue full for ever; an
// unbounded wait (tcdrain) would then hold the caller past every time-out it has.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace nimbra::platform {

// `queued()` gives the bytes still waiting, or a negative value when the queue
// cannot be asked. True once it reads 0; false when it could not be asked or was
// still not empty after `timeout`. Sleeps about as long as the bytes left take
// (`byteTime` each), between 1 and 10 ms.
template <class Queued>
bool DrainWithin(Queued queued, std::chrono::milliseconds timeout, std::chrono::microseconds byteTime) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const long long left = queued();
        if (left < 0) return false;
        if (left == 0) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto nap = std::clamp<std::chrono::microseconds>(left * byteTime, std::chrono::milliseconds(1),
                                                               std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
    }
}

}  // namespace nimbra::platform
