// One simulated logger on the bus: its pseudo-terminal, latch and command-link
// sockets and their bus entries, served by an event loop of its own. What the
// logger does with the bytes is LoggerModel's; this side only carries them, with
// the time on the loop's clock.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/EventLoop.h"
#include "simulator/LoggerModel.h"
#include "simulator/Simulator.h"

namespace nimbra::sim {

class Logger : private EventLoop::Client {
public:
    // `commandLink` false: no command-link entries (the bus says that none reaches).
    Logger(LoggerConfig config, const Timing& timing, std::string busDir, bool checkLineSpeed, bool commandLink,
           const SimClock& clock, TimePoint origin);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    int Start();  // plug in and start serving; 0 or a negative errno
    void Stop();  // stop serving and remove the bus entries

    bool AddFault(const std::string& faultText);
    void ClearFaults();
    void Unplug();
    void Plug();

    // Runs `f` on the model while the loop is held off: what the API reads or sets.
    template <class F>
    auto Read(F&& f) const {
        std::lock_guard lk(loop_.Mutex());
        return f(static_cast<const LoggerModel&>(model_));
    }
    template <class F>
    auto Change(F&& f) {
        std::lock_guard lk(loop_.Mutex());
        return f(model_);
    }

    // Returns once the loop has served what was ready when it was called.
    void Sync();
    bool WaitForMode(Mode mode, std::chrono::milliseconds timeout);

private:
    enum Tag { kMaster, kGpioListen, kGpioClient, kLinkListen, kLinkClient, kInotify };
    struct GpioClient {
        int fd = -1;
        std::vector<std::uint8_t> buf;
    };

    // EventLoop::Client
    void Watches(std::vector<EventLoop::Watch>& out) override;
    void Ready(const EventLoop::Watch& w, short revents, TimePoint now) override;
    TimePoint Deadline(TimePoint now) override;
    void OnTime(TimePoint now) override;

    int PlugIn();
    void PullOut(const char* why);
    bool WriteIdentity();
    int TtyBaud() const;
    void ReadLine(TimePoint now);
    void FlushLine(TimePoint now);
    void AcceptGpio(int listenFd);
    void ServeGpio(int id, TimePoint now);
    void AcceptLink(int listenFd);
    void ServeLink(int id, TimePoint now);
    void SendLinkReplies(TimePoint now);
    void CloseLink(int id);
    void ReadInotify(TimePoint now);
    void TryHoldPort();
    void StartReader();
    void ReleaseHeldPort();
    bool HoldingPort() const { return heldFd_ >= 0 || readerPid_ > 0; }

    const LoggerConfig cfg_;
    const std::string busDir_;
    const bool checkLineSpeed_;
    LoggerModel model_;
    EventLoop loop_;
    // Guarded by the loop's mutex from here on.
    bool started_ = false;

    int master_ = -1, slaveHold_ = -1, gpioListen_ = -1, linkListen_ = -1, inotify_ = -1, heldFd_ = -1;
    // The TCP-loopback form of the latch and the command link (the `.tcp` bus entries).
    int gpioTcpListen_ = -1, linkTcpListen_ = -1;
    std::string slavePath_, comPath_, idPath_, gpioPath_, linkPath_;
    std::map<int, GpioClient> gpioClients_;
    std::map<int, int> links_;  // exchange id -> descriptor
    int nextId_ = 1;
    int ownOpens_ = 0, ownCloses_ = 0;  // the simulator's own opens of the tty (port lock), not the product's
    int readerPid_ = -1;                // port-held:lock=none: the process that keeps the tty open
    bool txBlocked_ = false;
};

}  // namespace nimbra::sim
