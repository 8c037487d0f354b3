// The simulated logger: life cycle and event loop.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

Logger::Logger(int index, LoggerConfig config, const Timing& timing, std::string busDir, bool checkLineSpeed,
               TimePoint origin)
    : index_(index), cfg_(std::move(config)), timing_(timing), busDir_(std::move(busDir)),
      checkLineSpeed_(checkLineSpeed), origin_(origin) {
    flash_ = InitialFlash(cfg_);
    comPath_ = busDir_ + "/COM" + std::to_string(cfg_.com);
    idPath_ = bus::IdentityPath(busDir_, cfg_.com);
    gpioPath_ = bus::GpioSocketPath(busDir_, cfg_.com);
    linkPath_ = bus::CommandLinkPath(busDir_, cfg_.productId, cfg_.serial);
}

Logger::~Logger() { Stop(); }

int Logger::Start() {
    std::lock_guard lk(mu_);
    if (running_) return 0;
    for (const std::string& faultText : cfg_.faults) {
        auto f = ParseFault(faultText);
        if (!f) return -EINVAL;
        faults_.push_back(*f);
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return -errno;
    int rc = DoPlug();
    if (rc != 0) {
        CloseFd(wakeFd_);
        return rc;
    }
    for (const Fault& f : faults_)
        if (f.kind == FaultKind::PortHeld && !f.atReopen) heldWanted_ = true;
    // A port held from the start is held before Start() returns, so that no open
    // can slip in first.
    if (heldWanted_) TryHoldPort();
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return 0;
}

void Logger::Stop() {
    {
        std::lock_guard lk(mu_);
        if (!running_) return;
        stop_ = true;
        Wake();
    }
    thread_.join();
    std::lock_guard lk(mu_);
    running_ = false;
    FlushCountNote();
    if (mode_ != Mode::Unplugged) DoUnplug("simulator stopped");
    CloseFd(wakeFd_);
}

void Logger::Wake() {
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    }
}

void Logger::CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool Logger::WriteIdentity() {
    bus::UsbIdentity id;
    id.vendor = bus::kVendorId;
    id.product = cfg_.productId;
    id.productString = cfg_.productString;
    id.serial = cfg_.usbSerial;
    id.device = slavePath_;
    for (const Fault& f : faults_) {
        if (f.kind == FaultKind::ProductString) id.productString = f.text;
        if (f.kind == FaultKind::UsbSerial) id.serial = f.text;
    }
    return bus::WriteIdentityFile(idPath_, id);
}

int Logger::DoPlug() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0) return -errno;
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        int e = errno;
        CloseFd(master_);
        return -e;
    }
    slavePath_ = name;
    // Holding one slave descriptor keeps the tty's settings and input between the
    // product's opens, and spares the master EIO while nobody else has it open.
    slaveHold_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slaveHold_ < 0) {
        int e = errno;
        CloseFd(master_);
        return -e;
    }
    termios tio{};
    ::tcgetattr(slaveHold_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(slaveHold_, TCSANOW, &tio);

    int rc = 0;
    ::unlink(comPath_.c_str());
    if (::symlink(name, comPath_.c_str()) != 0) rc = -errno;
    if (rc == 0 && !WriteIdentity()) rc = -EIO;
    if (rc == 0 && (gpioListen_ = ListenUnix(gpioPath_)) < 0) rc = -errno;
    if (rc == 0 && (linkListen_ = ListenUnix(linkPath_)) < 0) rc = -errno;
    // The address files go last: a client that reads one finds the listener behind it.
    std::uint16_t gpioPort = 0, linkPort = 0;
    if (rc == 0 && (gpioTcpListen_ = ListenLoopback(&gpioPort)) < 0) rc = -errno;
    if (rc == 0 && (linkTcpListen_ = ListenLoopback(&linkPort)) < 0) rc = -errno;
    if (rc == 0 && !WriteFileAtomically(bus::TcpAddressPath(gpioPath_), bus::LoopbackAddressText(gpioPort))) rc = -EIO;
    if (rc == 0 && !WriteFileAtomically(bus::TcpAddressPath(linkPath_), bus::LoopbackAddressText(linkPort))) rc = -EIO;
    if (rc == 0) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0 && ::inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE) < 0) CloseFd(inotify_);
    }
    if (rc != 0) {
        DoUnplug("plug failed");
        return rc;
    }
    productOpens_ = ownOpens_ = ownCloses_ = 0;
    latch_ = 1;
    gen_++;
    epoch_++;
    Note("plugged in: " + comPath_ + " -> " + slavePath_);
    StartFirmware();
    return 0;
}

void Logger::DoUnplug(const char* why) {
    ::unlink(comPath_.c_str());
    ::unlink(idPath_.c_str());
    ::unlink(gpioPath_.c_str());
    ::unlink(linkPath_.c_str());
    ::unlink(bus::TcpAddressPath(gpioPath_).c_str());
    ::unlink(bus::TcpAddressPath(linkPath_).c_str());
    for (auto& c : gpioClients_) CloseFd(c.fd);
    gpioClients_.clear();
    for (auto& [id, c] : links_) CloseFd(c.fd);
    links_.clear();
    CloseFd(gpioListen_);
    CloseFd(linkListen_);
    CloseFd(gpioTcpListen_);
    CloseFd(linkTcpListen_);
    CloseFd(inotify_);
    CloseFd(heldFd_);
    CloseFd(slaveHold_);
    CloseFd(master_);
    tx_.clear();
    txBlocked_ = false;
    lineStalled_ = false;
    stalledRx_.clear();
    parser_ = FrameParser{};
    ctx_ = BlockContext{};
    net_ = NetState{};
    mode_ = Mode::Unplugged;
    gen_++;
    epoch_++;
    Note(std::string("unplugged (") + why + ")");
}

void Logger::Run() {
    std::unique_lock lk(mu_);
    enum Tag { kWake, kMaster, kGpioListen, kGpioClient, kLinkListen, kLinkClient, kInotify };
    std::vector<pollfd> fds;
    std::vector<std::pair<Tag, int>> tags;
    while (!stop_) {
        fds.clear();
        tags.clear();
        auto add = [&](int fd, short events, Tag tag, int arg) {
            fds.push_back(pollfd{fd, events, 0});
            tags.emplace_back(tag, arg);
        };
        add(wakeFd_, POLLIN, kWake, 0);
        if (master_ >= 0 && (!lineStalled_ || txBlocked_))
            add(master_, static_cast<short>((lineStalled_ ? 0 : POLLIN) | (txBlocked_ ? POLLOUT : 0)), kMaster, 0);
        for (int l : {gpioListen_, gpioTcpListen_})
            if (l >= 0) add(l, POLLIN, kGpioListen, l);
        for (std::size_t i = 0; i < gpioClients_.size(); ++i) add(gpioClients_[i].fd, POLLIN, kGpioClient, static_cast<int>(i));
        for (int l : {linkListen_, linkTcpListen_})
            if (l >= 0) add(l, POLLIN, kLinkListen, l);
        for (auto& [id, c] : links_) add(c.fd, POLLIN, kLinkClient, id);
        if (inotify_ >= 0) add(inotify_, POLLIN, kInotify, 0);

        TimePoint now = Clock::now();
        TimePoint deadline = NextDeadline(now);
        timespec ts{};
        bool infinite = deadline == TimePoint::max();
        if (!infinite) {
            auto d = deadline > now ? deadline - now : Clock::duration::zero();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const unsigned gen = gen_;
        lk.unlock();
        int r = ::ppoll(fds.data(), fds.size(), infinite ? nullptr : &ts, nullptr);
        lk.lock();
        loops_++;
        loopCv_.notify_all();
        if (stop_) break;
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
        }
        if (r > 0 && gen == gen_) {
            std::vector<int> deadGpio, deadLinks;
            for (std::size_t i = 1; i < fds.size() && gen == gen_; ++i) {
                if (!fds[i].revents) continue;
                auto [tag, arg] = tags[i];
                switch (tag) {
                case kMaster:
                    if (fds[i].revents & POLLOUT) txBlocked_ = false;
                    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) OnMasterReadable(now);
                    break;
                case kGpioListen: OnGpioAccept(arg); break;
                case kGpioClient:
                    if (!OnGpioData(gpioClients_[static_cast<std::size_t>(arg)], now)) deadGpio.push_back(arg);
                    break;
                case kLinkListen: OnLinkAccept(arg); break;
                case kLinkClient:
                    if (!OnLinkData(arg, now)) deadLinks.push_back(arg);
                    break;
                case kInotify: OnInotify(now); break;
                case kWake: break;
                }
            }
            if (gen == gen_) {
                for (auto it = deadGpio.rbegin(); it != deadGpio.rend(); ++it) {
                    CloseFd(gpioClients_[static_cast<std::size_t>(*it)].fd);
                    gpioClients_.erase(gpioClients_.begin() + *it);
                    gen_++;
                }
                for (int id : deadLinks) CloseLink(id);
            }
        }
        RunDue(Clock::now());
    }
}

Logger::TimePoint Logger::NextDeadline(TimePoint now) const {
    TimePoint d = TimePoint::max();
    if (!tx_.empty() && !txBlocked_) d = std::min(d, tx_.front().due);
    if (!actions_.empty()) d = std::min(d, actions_.begin()->first);
    if (parser_.inFrame) d = std::min(d, LaterMs(std::max(parser_.last, now), kIncompleteFrameMs));
    if (net_.dataLeft > 0 && !lineStalled_) d = std::min(d, LaterMs(std::max(net_.dataLast, now), kIncompleteRecordMs));
    if (heldWanted_ && heldFd_ < 0 && mode_ != Mode::Unplugged) d = std::min(d, LaterMs(now, 2));
    return d;
}

void Logger::RunDue(TimePoint now) {
    while (!actions_.empty() && actions_.begin()->first <= now) {
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action();
    }
    if (parser_.inFrame && now >= LaterMs(parser_.last, kIncompleteFrameMs)) {
        Note("incomplete frame dropped after silence: " + HexBytes(parser_.bytes.data(), parser_.bytes.size()));
        parser_ = FrameParser{};
    }
    if (net_.dataLeft > 0 && !lineStalled_ && now >= LaterMs(net_.dataLast, kIncompleteRecordMs)) {
        Note("incomplete record dropped: " + std::to_string(net_.data.size()) + " of " +
             std::to_string(net_.data.size() + net_.dataLeft) + " data bytes");
        net_.dataLeft = 0;
        net_.data.clear();
    }
    if (heldWanted_ && heldFd_ < 0 && mode_ != Mode::Unplugged) TryHoldPort();
    FlushTx(now);
}

void Logger::Schedule(TimePoint when, std::function<void()> action) {
    actions_.emplace(when, std::move(action));
}

}  // namespace nimbra::sim
