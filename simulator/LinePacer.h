// The UART between the bridge and the logger's target: when the product's bytes
// arrive at the device, when the device's bytes leave, and what the line cost
// (Stats). Paced, a byte takes its bit time; fast, bytes leave when they are ready.
#pragma once

#include <cstddef>
#include <deque>

#include "simulator/ModelTypes.h"
#include "simulator/Simulator.h"

namespace nimbra::sim {

class LinePacer {
public:
    LinePacer(bool paced, TimePoint statsEpoch);

    struct Arrival {
        TimePoint at;   // when the device has the byte (paced: behind the ones before it)
        bool newBurst;  // the line was idle, or the device has sent something since the last byte
    };
    // A byte from the product, read at `now`, on a line of `byteSeconds` a byte.
    Arrival Receive(TimePoint now, double byteSeconds);
    // A byte that the device takes as protocol costs its byte time; the echo of the
    // burst's last byte trails behind it (`trailingEcho`).
    void CountTaken(double byteSeconds, bool trailingEcho);

    // Queues the device's bytes behind those still on their way.
    void Queue(const Send& send);
    // Bytes queued from now on leave no earlier than `now` (a new mode of the line).
    void Resume(TimePoint now);
    void Clear();
    TimePoint NextDue() const;  // kNever when nothing is queued
    // Copies up to `max` bytes that are due at `now`; Sent() takes them off the queue.
    std::size_t Due(TimePoint now, std::uint8_t* buf, std::size_t max) const;
    void Sent(std::size_t n);

    void AddProcessing(int ms);
    Stats GetStats() const;
    void ResetStats(TimePoint now);

private:
    struct TxByte {
        std::uint8_t byte;
        TimePoint due;
    };

    const bool paced_;
    std::deque<TxByte> tx_;
    TimePoint txEnd_{};
    TimePoint rxEnd_{};      // when the last byte from the product has arrived, on the line
    bool txSinceRx_ = true;
    TimePoint statsEpoch_;   // where Stats::lastArrivalSeconds counts from
    Stats stats_;
    long long processingMs_ = 0;
};

}  // namespace nimbra::sim
