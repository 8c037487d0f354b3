// The thin event loop under a logger: one thread that waits (ppoll) on the
// descriptors its client names and on the client's next deadline, then lets the
// client serve what is ready and what is due. The loop's clock is the steady clock
// plus what tests added (SimClock::Advance), so a test lets a deadline pass
// without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "simulator/ModelTypes.h"

namespace nimbra::sim {

// One clock for all the loggers of a simulator.
class SimClock {
public:
    TimePoint Now() const { return Clock::now() + Clock::duration(skew_.load(std::memory_order_relaxed)); }
    void Advance(Clock::duration d) { skew_.fetch_add(d.count(), std::memory_order_relaxed); }

private:
    std::atomic<Clock::rep> skew_{0};
};

class EventLoop {
public:
    // A descriptor to wait on; `tag` and `id` tell the client what it is.
    struct Watch {
        int fd;
        short events;
        int tag;
        int id;
    };
    // What the loop serves. Every call comes with the loop's mutex held. A Ready()
    // may close descriptors of watches still to come in the same round: the client
    // checks by tag and id that the object is still there.
    class Client {
    public:
        virtual void Watches(std::vector<Watch>& out) = 0;
        virtual void Ready(const Watch& w, short revents, TimePoint now) = 0;
        virtual TimePoint Deadline(TimePoint now) = 0;
        virtual void OnTime(TimePoint now) = 0;

    protected:
        ~Client() = default;
    };

    EventLoop(Client& client, const SimClock& clock);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Guards the client's state against the thread's rounds.
    std::mutex& Mutex() const { return mu_; }
    TimePoint Now() const { return clock_.Now(); }

    // Starts the thread; 0 or a negative errno. Call with the mutex held or not.
    int Start();
    // Stops and joins the thread. Call without the mutex.
    void Stop();
    bool Running() const { return running_; }
    // Makes the thread start a new round (descriptors or deadlines have changed).
    void Wake();
    // With the mutex held through `lk`: returns once a round that began after the call
    // has ended, so that what was ready when it was called (a socket's bytes, the close
    // of a port) has been served and what was due has run. False after `timeout`, or
    // at once on the loop's own thread.
    bool WaitRound(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout);
    // With the mutex held through `lk`: waits until `done()` holds, checking after each
    // round; false after `timeout`.
    template <class Pred>
    bool WaitUntil(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout, Pred done) {
        return roundCv_.wait_for(lk, timeout, done);
    }

private:
    void Run();

    Client& client_;
    const SimClock& clock_;
    mutable std::mutex mu_;
    std::condition_variable roundCv_;  // signalled at the end of every round
    std::thread thread_;
    int wakeFd_ = -1;
    bool running_ = false;
    bool stop_ = false;
    std::uint64_t polls_ = 0;      // rounds begun (each with one ppoll)
    std::uint64_t completed_ = 0;  // the number of the last round that has ended
    std::uint64_t wanted_ = 0;     // rounds up to this one poll without sleeping: someone waits for them
};

}  // namespace nimbra::sim
