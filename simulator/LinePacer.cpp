/*
 * Keeps two timelines: rxEnd_ for bytes arriving from the product, and txEnd_ with the tx_ queue
 * for the device's bytes. The loop uses NextDue, copies with Due, then removes with Sent.
 */
#include "simulator/LinePacer.h"

namespace nimbra::sim {

LinePacer::LinePacer(bool paced, TimePoint statsEpoch) : paced_(paced), statsEpoch_(statsEpoch) {}

LinePacer::Arrival LinePacer::Receive(TimePoint now, double byteSeconds) {
    // Paced, with byteSeconds 0.001, three bytes read together at t arrive at t+1, t+2 and t+3 ms.
    const bool newBurst = now > rxEnd_ || txSinceRx_;
    rxEnd_ = Later(std::max(now, rxEnd_), byteSeconds);
    txSinceRx_ = false;
    stats_.bytesToDevice++;
    return Arrival{paced_ ? rxEnd_ : now, newBurst};
}

void LinePacer::CountTaken(double byteSeconds, bool trailingEcho) {
    stats_.lineSeconds += byteSeconds;
    if (trailingEcho) stats_.lineSeconds += byteSeconds;
}

void LinePacer::Queue(const Send& send) {
    for (std::uint8_t b : send.bytes) {
        // A byte waits for the previous one, so order holds even unpaced.
        TimePoint due = std::max(send.ready, txEnd_);
        if (paced_) due = Later(due, send.byteSeconds);
        txEnd_ = due;
        tx_.push_back(TxByte{b, due});
        stats_.bytesFromDevice++;
        // Echoes add no line time and do not end a burst.
        if (!send.echo) {
            stats_.lineSeconds += send.byteSeconds;
            txSinceRx_ = true;
        }
    }
}

void LinePacer::Resume(TimePoint now) { txEnd_ = now; }

void LinePacer::Clear() { tx_.clear(); }

TimePoint LinePacer::NextDue() const { return tx_.empty() ? kNever : tx_.front().due; }

std::size_t LinePacer::Due(TimePoint now, std::uint8_t* buf, std::size_t max) const {
    std::size_t n = 0;
    while (n < max && n < tx_.size() && tx_[n].due <= now) {
        buf[n] = tx_[n].byte;
        ++n;
    }
    return n;
}

void LinePacer::Sent(std::size_t n) {
    tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(std::min(n, tx_.size())));
}

void LinePacer::AddProcessing(int ms) { processingMs_ += ms; }

Stats LinePacer::GetStats() const {
    Stats s = stats_;
    s.processingSeconds = static_cast<double>(processingMs_) / 1000.0;
    if (rxEnd_ > statsEpoch_) s.lastArrivalSeconds = std::chrono::duration<double>(rxEnd_ - statsEpoch_).count();
    return s;
}

void LinePacer::ResetStats(TimePoint now) {
    stats_ = Stats{};
    processingMs_ = 0;
    statsEpoch_ = now;
    // The next received byte starts a new burst.
    txSinceRx_ = true;
}

}  // namespace nimbra::sim
