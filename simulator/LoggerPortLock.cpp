// The simulated logger: port lock and inotify watch.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// ownOpens_ is raised before the open so that OnInotify does not count this open as the product's.
// It is lowered again when the open fails, since no event follows.
void Logger::TryHoldPort() {
    if (heldFd_ >= 0 || slavePath_.empty() || mode_ == Mode::Unplugged) return;
    ownOpens_++;
    int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ownOpens_--;
        return;
    }
    // This is a non-blocking exclusive flock. On success the descriptor stays open to hold the
    // lock. Otherwise it is closed, and ownCloses_ absorbs that close event.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        heldFd_ = fd;
        Note("port lock taken (fault port-held)");
        return;
    }
    ownCloses_++;
    ::close(fd);
}

void Logger::ReleaseHeldPort() {
    if (heldFd_ < 0) return;
    ownCloses_++;
    CloseFd(heldFd_);
    Note("port lock released");
}

// Events are variable length, a header plus e->len name bytes, so the walk advances by both; the
// buffer is aligned for the cast. The simulator's own opens and closes are consumed before any
// product open or close is counted.
void Logger::OnInotify(TimePoint now) {
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    for (char* p = buf; n > 0 && p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->mask & IN_OPEN) {
            if (ownOpens_ > 0) {
                ownOpens_--;
                continue;
            }
            productOpens_++;
            if (net_.waitOpen && mode_ == Mode::NetModuleUpdate) {
                net_.waitOpen = false;
                const unsigned epoch = epoch_;
                const int delay = std::max(timing_.dollarDelayMs, kOpenSettleMs);
                Schedule(LaterMs(now, delay), [this, epoch] {
                    if (epoch == epoch_ && mode_ == Mode::NetModuleUpdate) SendDollar();
                });
                Note("port opened; \"$$$\" in " + std::to_string(delay) + " ms");
            }
        }
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
            if (ownCloses_ > 0) {
                ownCloses_--;
                continue;
            }
            // productOpens_ never goes below zero.
            if (productOpens_ > 0) productOpens_--;
            // Each product close retries the lock while heldWanted_ is set.
            if (heldWanted_) TryHoldPort();
        }
    }
}

}  // namespace nimbra::sim
