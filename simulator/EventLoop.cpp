/*
 * Runs the client's descriptors on one background thread. Each round asks the client for its
 * watches and deadline, ppolls them together with a wake eventfd, then reports ready descriptors
 * and the current time to the client. The loop holds mu_ except while inside ppoll, so client
 * callbacks run under that lock. Other threads wake the loop through the eventfd, and WaitRound
 * blocks them, holding mu_, until a round that started after their call has finished.
 */
#include "simulator/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace nimbra::sim {

EventLoop::EventLoop(Client& client, const SimClock& clock) : client_(client), clock_(clock) {}

EventLoop::~EventLoop() { Stop(); }

int EventLoop::Start() {
    if (running_) return 0;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On failure a negative errno is returned and running_ stays false, so Start can be called
    // again.
    if (wakeFd_ < 0) return -errno;
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return 0;
}

void EventLoop::Stop() {
    {
        std::lock_guard lk(mu_);
        // Only the first Stop after a Start goes on; the wake makes ppoll return so the thread
        // sees stop_. The join waits until the lock is released, because Run must retake mu_ after
        // ppoll.
        if (!running_ || stop_) return;
        stop_ = true;
        Wake();
    }
    thread_.join();
    std::lock_guard lk(mu_);
    running_ = false;
    ::close(wakeFd_);
    wakeFd_ = -1;
    // Any thread blocked in WaitRound sees running_ false and gives up.
    roundCv_.notify_all();
}

void EventLoop::Wake() {
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        // Adding 1 to the counter makes the eventfd readable; a write that fails because the
        // counter is full leaves it readable anyway, so the result is ignored.
        [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    }
}

bool EventLoop::WaitRound(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout) {
    // Refused on the loop's own thread, which would wait on itself, and when the loop is not
    // running.
    if (!running_ || stop_ || std::this_thread::get_id() == thread_.get_id()) return false;
    // A round numbered above `begun` polls after this point, so it sees what is ready
    // now. The wake ends the round under way; the next one polls without sleeping.
    const std::uint64_t begun = polls_;
    // A round whose number is at most wanted_ polls with no timeout. With polls_ at 7, for
    // example, wanted_ becomes at least 8, round 8 polls without sleeping, and the wait ends once
    // completed_ reaches 8.
    wanted_ = std::max(wanted_, begun + 1);
    Wake();
    return roundCv_.wait_for(lk, timeout, [&] { return completed_ > begun || !running_ || stop_; }) &&
           completed_ > begun;
}

void EventLoop::Run() {
    std::unique_lock lk(mu_);
    std::vector<Watch> watches;
    std::vector<pollfd> fds;
    while (!stop_) {
        watches.clear();
        client_.Watches(watches);
        fds.clear();
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        for (const Watch& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});

        const std::uint64_t round = ++polls_;
        TimePoint now = clock_.Now();
        // A caller in WaitRound forces a zero-length poll; otherwise the loop sleeps until the
        // client's next deadline, or without limit on kNever.
        const TimePoint deadline = wanted_ >= round ? now : client_.Deadline(now);
        timespec ts{};
        const bool infinite = deadline == kNever;
        if (!infinite) {
            const auto d = deadline > now ? deadline - now : Clock::duration::zero();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        lk.unlock();
        // mu_ is released while sleeping so that WaitRound, Stop and the client's other users can
        // take it.
        const int r = ::ppoll(fds.data(), fds.size(), infinite ? nullptr : &ts, nullptr);
        lk.lock();
        if (stop_) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            // Draining the eventfd resets its counter so the next ppoll can sleep again.
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
        }
        if (r > 0) {
            now = clock_.Now();
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents) client_.Ready(watches[i - 1], fds[i].revents, now);
        }
        // OnTime runs every round, whether the round ended on a descriptor, a wake or the
        // deadline.
        client_.OnTime(clock_.Now());
        // The round is marked complete only after the callbacks, so WaitRound callers can count on
        // their effects.
        completed_ = round;
        roundCv_.notify_all();
    }
}

}  // namespace nimbra::sim
