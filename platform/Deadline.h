// Time limits for the waits of both OS halves (and of the stand-ins and the
// simulator's sockets): one steady clock, whole milliseconds as poll and the
// drivers take them, never a negative wait.
#pragma once

#include <chrono>
#include <thread>

namespace nimbra::platform {

using SteadyClock = std::chrono::steady_clock;

// A moment that many milliseconds from now (or a given one).
class Deadline {
public:
    explicit Deadline(int ms) : at_(SteadyClock::now() + std::chrono::milliseconds(ms)) {}
    explicit Deadline(SteadyClock::time_point at) : at_(at) {}

    // What is left of the limit, 0 once it has passed: a poll time-out.
    int RemainingMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - SteadyClock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left);
    }
    bool Passed() const { return SteadyClock::now() >= at_; }
    // Sleeps until the moment; returns at once when it has passed.
    void SleepUntil() const {
        if (SteadyClock::now() < at_) std::this_thread::sleep_until(at_);
    }
    SteadyClock::time_point At() const { return at_; }

private:
    SteadyClock::time_point at_;
};

// Whole milliseconds since `since`.
inline int ElapsedMs(SteadyClock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

}  // namespace nimbra::platform
