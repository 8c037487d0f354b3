/*
 * Presents one simulated logger to a product through several channels: a pseudo-terminal whose
 * slave is linked as busDir/COMn, an identity file, a GPIO latch socket and, optionally, a command
 * link, each socket listening on a Unix path and on loopback TCP. The EventLoop calls Watches,
 * Ready, Deadline and OnTime with its mutex held, and each public method takes the same mutex, so
 * the model is only touched under it. Bytes the product writes go from the pty master into the
 * model, and bytes queued on the model's LinePacer leave in FlushLine. An inotify watch on the
 * slave reports opens and closes. ownOpens_ and ownCloses_ count those the logger makes itself, so
 * that their events are skipped.
 */
#include "simulator/Logger.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <csignal>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "simulator/BusSockets.h"
#include "bus/TcpEntry.h"
#include "bus/VirtualBus.h"

namespace nimbra::sim {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int BaudOf(speed_t s) {
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

}  // namespace

Logger::Logger(LoggerConfig config, const Timing& timing, std::string busDir, bool checkLineSpeed,
               bool commandLink, const SimClock& clock, TimePoint origin)
    : cfg_(config), busDir_(std::move(busDir)), checkLineSpeed_(checkLineSpeed),
      model_(std::move(config), timing, origin, [&clock] { return clock.Now(); }), loop_(*this, clock) {
    comPath_ = busDir_ + "/COM" + std::to_string(cfg_.com);
    idPath_ = bus::IdentityPath(busDir_, cfg_.com);
    gpioPath_ = bus::GpioSocketPath(busDir_, cfg_.com);
    if (commandLink) linkPath_ = bus::CommandLinkPath(busDir_, cfg_.productId, cfg_.serial);
}

Logger::~Logger() { Stop(); }

int Logger::Start() {
    std::lock_guard lk(loop_.Mutex());
    if (started_) return 0;
    // Faults that do not parse make Start fail before anything appears on the bus.
    if (!model_.TakeConfiguredFaults()) return -EINVAL;
    int rc = PlugIn();
    if (rc != 0) return rc;
    // A port held from the start is held before Start() returns, so that no open
    // can slip in first.
    if (model_.WantsPortHeld()) TryHoldPort();
    rc = loop_.Start();
    if (rc != 0) {
        PullOut("simulator not started");
        return rc;
    }
    started_ = true;
    return 0;
}

void Logger::Stop() {
    {
        std::lock_guard lk(loop_.Mutex());
        // The mutex is released before loop_.Stop(), which joins the thread whose rounds take it.
        if (!started_) return;
    }
    loop_.Stop();
    std::lock_guard lk(loop_.Mutex());
    started_ = false;
    model_.Notes().FlushCount();
    if (model_.CurrentMode() != Mode::Unplugged) PullOut("simulator stopped");
}

bool Logger::WriteIdentity() {
    const LoggerModel::Identity shown = model_.UsbIdentity();
    bus::UsbIdentity id;
    id.vendor = bus::kVendorId;
    id.product = cfg_.productId;
    id.productString = shown.productString;
    id.serial = shown.serial;
    id.device = slavePath_;
    return bus::WriteIdentityFile(idPath_, id);
}

int Logger::PlugIn() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0) return -errno;
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        // errno is saved before CloseFd, whose close() may change it.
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
    // Each later step runs only while rc is 0. After a failure, PullOut removes whatever was made;
    // CloseFd and unlink ignore what is absent.
    if (::symlink(name, comPath_.c_str()) != 0) rc = -errno;
    if (rc == 0 && !WriteIdentity()) rc = -EIO;
    if (rc == 0 && (gpioListen_ = bus::ListenUnix(gpioPath_)) < 0) rc = -errno;
    const bool link = !linkPath_.empty();
    if (rc == 0 && link && (linkListen_ = bus::ListenUnix(linkPath_)) < 0) rc = -errno;
    // The address files go last: a client that reads one finds the listener behind it.
    std::uint16_t gpioPort = 0, linkPort = 0;
    if (rc == 0 && (gpioTcpListen_ = bus::ListenLoopback(&gpioPort)) < 0) rc = -errno;
    if (rc == 0 && link && (linkTcpListen_ = bus::ListenLoopback(&linkPort)) < 0) rc = -errno;
    if (rc == 0 && !bus::WriteFileAtomically(bus::TcpAddressPath(gpioPath_), bus::LoopbackAddressText(gpioPort)))
        rc = -EIO;
    if (rc == 0 && link &&
        !bus::WriteFileAtomically(bus::TcpAddressPath(linkPath_), bus::LoopbackAddressText(linkPort)))
        rc = -EIO;
    if (rc == 0) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // An inotify failure is not fatal: inotify_ stays -1, and the model gets false as
        // Plugged's second argument.
        if (inotify_ >= 0 && ::inotify_add_watch(inotify_, name, IN_OPEN | IN_CLOSE) < 0) CloseFd(inotify_);
    }
    if (rc != 0) {
        PullOut("plug failed");
        return rc;
    }
    ownOpens_ = ownCloses_ = 0;
    model_.Plugged(comPath_ + " -> " + slavePath_, inotify_ >= 0);
    return 0;
}

void Logger::PullOut(const char* why) {
    ::unlink(comPath_.c_str());
    ::unlink(idPath_.c_str());
    ::unlink(gpioPath_.c_str());
    ::unlink(bus::TcpAddressPath(gpioPath_).c_str());
    if (!linkPath_.empty()) {
        ::unlink(linkPath_.c_str());
        ::unlink(bus::TcpAddressPath(linkPath_).c_str());
    }
    for (auto& [id, c] : gpioClients_) CloseFd(c.fd);
    gpioClients_.clear();
    for (auto& [id, fd] : links_) CloseFd(fd);
    links_.clear();
    CloseFd(gpioListen_);
    CloseFd(linkListen_);
    CloseFd(gpioTcpListen_);
    CloseFd(linkTcpListen_);
    CloseFd(inotify_);
    CloseFd(heldFd_);
    if (readerPid_ > 0) {
        ::kill(readerPid_, SIGKILL);
        ::waitpid(readerPid_, nullptr, 0);
        readerPid_ = -1;
    }
    CloseFd(slaveHold_);
    CloseFd(master_);
    txBlocked_ = false;
    model_.Unplugged(why);
}

// --- the loop's rounds

void Logger::Watches(std::vector<EventLoop::Watch>& out) {
    auto add = [&](int fd, short events, Tag tag, int id) { out.push_back(EventLoop::Watch{fd, events, tag, id}); };
    // While the line is stalled the master is not read: the product's writes back up.
    const bool stalled = model_.LineStalled();
    // While stalled and not blocked, the master is left out. While stalled and blocked, it is
    // watched for POLLOUT only, so queued output still drains.
    if (master_ >= 0 && (!stalled || txBlocked_))
        add(master_, static_cast<short>((stalled ? 0 : POLLIN) | (txBlocked_ ? POLLOUT : 0)), kMaster, 0);
    for (int l : {gpioListen_, gpioTcpListen_})
        if (l >= 0) add(l, POLLIN, kGpioListen, l);
    for (const auto& [id, c] : gpioClients_) add(c.fd, POLLIN, kGpioClient, id);
    for (int l : {linkListen_, linkTcpListen_})
        if (l >= 0) add(l, POLLIN, kLinkListen, l);
    for (const auto& [id, fd] : links_) add(fd, POLLIN, kLinkClient, id);
    if (inotify_ >= 0) add(inotify_, POLLIN, kInotify, 0);
}

void Logger::Ready(const EventLoop::Watch& w, short revents, TimePoint now) {
    // An earlier Ready of this round may have closed descriptors and their numbers may have been
    // reused. For that reason, the master, listeners and inotify are matched against the current
    // descriptor, and clients are looked up by id.
    switch (w.tag) {
    case kMaster:
        if (w.fd != master_) return;  // unplugged in this round
        if (revents & POLLOUT) txBlocked_ = false;
        if (revents & (POLLIN | POLLHUP | POLLERR)) ReadLine(now);
        return;
    case kGpioListen:
        if (w.fd == gpioListen_ || w.fd == gpioTcpListen_) AcceptGpio(w.fd);
        return;
    case kGpioClient: ServeGpio(w.id, now); return;
    case kLinkListen:
        if (w.fd == linkListen_ || w.fd == linkTcpListen_) AcceptLink(w.fd);
        return;
    case kLinkClient: ServeLink(w.id, now); return;
    case kInotify:
        if (w.fd == inotify_) ReadInotify(now);
        return;
    default: return;
    }
}

TimePoint Logger::Deadline(TimePoint now) {
    TimePoint d = model_.Deadline();
    // While a write is blocked, the POLLOUT watch reports when the master takes more, so the queue
    // sets no deadline.
    if (!txBlocked_) d = std::min(d, model_.Line().NextDue());
    // The lock that the fault port-held wants is tried again and again until the product lets go.
    if (model_.WantsPortHeld() && !HoldingPort() && master_ >= 0) d = std::min(d, LaterMs(now, 2));
    return d;
}

void Logger::OnTime(TimePoint now) {
    // FlushLine runs last, so due bytes that the model queued in OnTime leave in this round.
    SendLinkReplies(now);
    model_.OnTime(now);
    if (model_.WantsPortHeld() && !HoldingPort() && master_ >= 0) TryHoldPort();
    FlushLine(now);
}

// --- the line

int Logger::TtyBaud() const {
    termios tio{};
    // The product's settings apply to the tty that slaveHold_ shares, so the speed is read there;
    // 0 while unplugged.
    if (slaveHold_ < 0 || ::tcgetattr(slaveHold_, &tio) != 0) return 0;
    return BaudOf(::cfgetospeed(&tio));
}

void Logger::ReadLine(TimePoint now) {
    if (model_.LineStalled()) return;
    std::uint8_t buf[4096];
    // At most 4096 bytes are read per round; the rest stay readable for the next poll. EAGAIN or
    // EIO gives n <= 0 and is ignored.
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    // Bytes that the product sends at another speed than the line runs are garbage to the device.
    const int tty = checkLineSpeed_ && model_.ProtocolMode() ? TtyBaud() : 0;
    if (model_.LineBytes(buf, static_cast<std::size_t>(n), now, tty)) {
        PullOut("fault vanish");
        // PullOut closed master_, so nothing more is done.
        return;
    }
    if (model_.WantsPortHeld()) TryHoldPort();
}

void Logger::FlushLine(TimePoint now) {
    if (master_ < 0 || txBlocked_) return;
    std::uint8_t buf[4096];
    for (;;) {
        const std::size_t n = model_.Line().Due(now, buf, sizeof buf);
        if (n == 0) return;
        const ssize_t w = ::write(master_, buf, n);
        if (w < 0) {
            // A full pty sets txBlocked_. Errors other than EINTR drop the queue; after EINTR the
            // bytes stay and are retried at their deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK) txBlocked_ = true;
            else if (errno != EINTR) model_.Line().Clear();
            return;
        }
        model_.Line().Sent(static_cast<std::size_t>(w));
        // A short write leaves the rest queued behind a POLLOUT wait.
        if (static_cast<std::size_t>(w) < n) {
            txBlocked_ = true;
            return;
        }
    }
}

// --- the GPIO latch

void Logger::AcceptGpio(int listenFd) {
    const int fd = bus::AcceptClient(listenFd);
    if (fd < 0) return;
    // GPIO and link clients share one id counter, so their ids never collide.
    gpioClients_[nextId_++] = GpioClient{fd, {}};
}

void Logger::ServeGpio(int id, TimePoint now) {
    auto it = gpioClients_.find(id);
    if (it == gpioClients_.end()) return;
    GpioClient& c = it->second;
    std::uint8_t buf[256];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    // End of stream or a hard error drops the client, and `c` is not used after the erase.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseFd(c.fd);
        gpioClients_.erase(it);
        return;
    }
    if (n < 0) return;
    c.buf.insert(c.buf.end(), buf, buf + n);
    // Each request is 4 bytes, mask then value, little-endian: 03 00 01 00 is mask 3, value 1. A
    // partial request waits in c.buf for its remaining bytes. Each full request gets one answer
    // byte, and send failures are ignored.
    while (c.buf.size() >= 4) {
        const std::uint16_t mask = static_cast<std::uint16_t>(c.buf[0] | (c.buf[1] << 8));
        const std::uint16_t value = static_cast<std::uint16_t>(c.buf[2] | (c.buf[3] << 8));
        c.buf.erase(c.buf.begin(), c.buf.begin() + 4);
        const std::uint8_t answer = model_.Latch(mask, value, now);
        ::send(c.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

// --- the command link

void Logger::AcceptLink(int listenFd) {
    const int fd = bus::AcceptClient(listenFd);
    if (fd < 0) return;
    const int id = nextId_++;
    // The client first gets one verdict byte. A nonzero verdict closes the connection
    // unregistered, and LinkClosed is never called for it.
    const std::uint8_t verdict = model_.LinkOpen(id);
    ::send(fd, &verdict, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (verdict != 0) {
        ::close(fd);
        return;
    }
    links_[id] = fd;
}

void Logger::CloseLink(int id) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    ::close(it->second);
    links_.erase(it);
    model_.LinkClosed(id);
}

void Logger::ServeLink(int id, TimePoint now) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    std::uint8_t buf[1024];
    const ssize_t n = ::recv(it->second, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseLink(id);
        return;
    }
    if (n < 0) return;
    model_.LinkData(id, buf, static_cast<std::size_t>(n), now);
    SendLinkReplies(now);
}

void Logger::SendLinkReplies(TimePoint now) {
    // Each reply ends its connection: it is written with up to 1000 ms to drain, then the link
    // closes.
    while (auto reply = model_.TakeLinkReply(now)) {
        auto it = links_.find(reply->id);
        if (it == links_.end()) continue;  // the client has gone
        bus::WriteAll(it->second, reply->bytes.data(), reply->bytes.size(), 1000);
        CloseLink(reply->id);
    }
}

// --- the port: the product's opens and closes, and the lock of the fault port-held

void Logger::ReadInotify(TimePoint now) {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    for (char* p = buf; n > 0 && p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->mask & IN_OPEN) {
            // Own opens are skipped by count, not by identity: the next ownOpens_ open events are
            // taken as the logger's.
            if (ownOpens_ > 0) {
                ownOpens_--;
                continue;
            }
            model_.PortOpened(now);
        }
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
            if (ownCloses_ > 0) {
                ownCloses_--;
                continue;
            }
            model_.PortClosed();
            if (model_.WantsPortHeld()) TryHoldPort();
        }
    }
}

void Logger::TryHoldPort() {
    if (HoldingPort() || slavePath_.empty() || master_ < 0) return;
    // Counted before open(), because the event is queued as soon as the open succeeds; undone if
    // the open fails.
    ownOpens_++;
    const int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ownOpens_--;
        return;
    }
    // The non-blocking lock succeeds only while no other descriptor holds it. On failure the
    // descriptor closes, and Deadline brings another try 2 ms later.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (model_.PortHeldWithoutLock()) {
            // The product has let go: now another process opens the tty, and takes no lock.
            ::flock(fd, LOCK_UN);
            ownCloses_++;
            ::close(fd);
            StartReader();
            return;
        }
        heldFd_ = fd;
        model_.Notes().Note("port lock taken (fault port-held)");
        return;
    }
    ownCloses_++;
    ::close(fd);
}

// A process of its own, as a `cat` left on the tty is: a child that keeps nothing of
// the simulator's (no master side, which would make it the line's far end) and
// holds the tty open without a lock until it is killed.
void Logger::StartReader() {
    // The child reports through the pipe whether its open worked; ownOpens_ is raised beforehand
    // for that open.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    ownOpens_++;
    const char* path = slavePath_.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready[1]) ::close(fd);
        ::prctl(PR_SET_NAME, "port-reader");
        const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        const char ok = fd >= 0 ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    if (pid > 0) {
        pollfd p{ready[0], POLLIN, 0};
        // ok stays '0' if the child does not answer within 2 s. readerPid_ is kept whenever fork
        // succeeded, so the child is later killed even if its open failed.
        if (::poll(&p, 1, 2000) == 1 && ::read(ready[0], &ok, 1) != 1) ok = '0';
        readerPid_ = pid;
    }
    ::close(ready[0]);
    if (ok != '1') ownOpens_--;
    model_.Notes().Note(ok == '1' ? "port opened without a lock by process " + std::to_string(pid) + " (fault port-held)"
                                  : std::string("port-held: the reader could not open the tty"));
}

void Logger::ReleaseHeldPort() {
    if (readerPid_ > 0) {
        ownCloses_++;
        ::kill(readerPid_, SIGKILL);
        ::waitpid(readerPid_, nullptr, 0);
        readerPid_ = -1;
        model_.Notes().Note("port reader ended");
    }
    if (heldFd_ < 0) return;
    ownCloses_++;
    CloseFd(heldFd_);
    model_.Notes().Note("port lock released");
}

// --- the API

bool Logger::AddFault(const std::string& faultText) {
    std::lock_guard lk(loop_.Mutex());
    const auto kind = model_.AddFault(faultText);
    if (!kind) return false;
    if (*kind == FaultKind::PortHeld && model_.WantsPortHeld()) TryHoldPort();
    // The identity file is rewritten here only while plugged; PlugIn writes it otherwise.
    if ((*kind == FaultKind::ProductString || *kind == FaultKind::UsbSerial) && master_ >= 0) WriteIdentity();
    // Makes the loop gather watches and deadlines again with the new fault in place.
    loop_.Wake();
    return true;
}

void Logger::ClearFaults() {
    std::lock_guard lk(loop_.Mutex());
    const bool identity = model_.ClearFaults();
    ReleaseHeldPort();
    model_.ReleaseLine(loop_.Now(), checkLineSpeed_ && model_.ProtocolMode() ? TtyBaud() : 0);
    if (identity && master_ >= 0) WriteIdentity();
    model_.Notes().Note("faults cleared");
    loop_.Wake();
}

void Logger::Unplug() {
    std::unique_lock lk(loop_.Mutex());
    if (model_.CurrentMode() == Mode::Unplugged) return;
    PullOut("on request");
    // The loop's poll still holds the pty master until it wakes; only then does the
    // product see the hang-up. Return when it has let go, as a pulled cable would.
    loop_.WaitRound(lk, std::chrono::seconds(2));
}

void Logger::Plug() {
    std::lock_guard lk(loop_.Mutex());
    // Works only after Start and while unplugged. A failed PlugIn is noted, not returned.
    if (model_.CurrentMode() != Mode::Unplugged || !started_) return;
    if (PlugIn() != 0) model_.Notes().Note("plug failed");
    loop_.Wake();
}

void Logger::Sync() {
    std::unique_lock lk(loop_.Mutex());
    // Returns once a round that began after this call has ended, or after 5 s.
    loop_.WaitRound(lk, std::chrono::seconds(5));
}

bool Logger::WaitForMode(Mode mode, std::chrono::milliseconds timeout) {
    std::unique_lock lk(loop_.Mutex());
    return loop_.WaitUntil(lk, timeout, [&] { return model_.CurrentMode() == mode; });
}

}  // namespace nimbra::sim
