// The platform's serial port on a real pseudo-terminal pair: the test holds the
// master side, the port opens the slave through a COMn link in a private bus directory.
#include "flashlib/Line.h"
#include "platform/MessagePump.h"
#include "PtyLine.h"
#include "platform/SerialPort.h"
#include "platform/Devices.h"
#include "platform/Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nimbra::platform;
using nimbra::testsupport::PtyLine;
using nimbra::testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

int MsSince(Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class PtyPort : public ::testing::Test {
protected:
    static constexpr std::uint16_t kCom = 7;

    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_NO_FATAL_FAILURE(pty_.Open(dir_.path(), kCom));
    }
    void TearDown() override {
        pty_.Close();
        SetThreadMessagePump(nullptr, nullptr);
    }
    static SerialSettings At(int baud) {
        SerialSettings s;
        s.baud = baud;
        return s;
    }
    void Open(int baud = 9600) { ASSERT_EQ(port_.Open(kCom, At(baud)), kOpenOk); }

    // Reads exactly n bytes from the master side (or fewer after 2 s of nothing).
    std::vector<unsigned char> ReadMaster(std::size_t n) { return pty_.ReadMaster(n, 2000); }

    TempDir dir_{"nsp"};
    PtyLine pty_;
    SerialPort port_;
};

TEST_F(PtyPort, EveryByteValuePassesUnchangedBothWays) {
    Open(115200);
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    // Include the characters a cooked line would act on, twice in a row.
    all.insert(all.end(), {0x11, 0x13, '\r', '\n', 0x03, 0x04, 0x7f, 0x1a});

    ASSERT_EQ(port_.Write(all.data(), static_cast<int>(all.size())), static_cast<int>(all.size()));
    EXPECT_EQ(ReadMaster(all.size()), all);

    ASSERT_EQ(write(pty_.master(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::vector<unsigned char> got(all.size() + 1, 0xAA);
    EXPECT_EQ(port_.Read(500, got.data(), static_cast<int>(all.size()), 10), static_cast<int>(all.size()));
    got.resize(all.size());
    EXPECT_EQ(got, all);
}

TEST_F(PtyPort, ReadReturnsOnceTheWantedBytesAreIn) {
    Open();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned char a[] = {1, 2, 3};
        (void)!write(pty_.master(), a, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned char b[] = {4, 5, 6};  // one more than wanted: stays queued
        (void)!write(pty_.master(), b, 3);
    });
    unsigned char buf[5] = {};
    const auto t0 = Clock::now();
    const int n = port_.Read(3000, buf, 5, 10);
    const int ms = MsSince(t0);
    sender.join();
    EXPECT_EQ(n, 5);
    EXPECT_LT(ms, 1500) << "the read waited for silence although the bytes were in";
    const unsigned char want[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, memcmp(buf, want, 5));
    unsigned char rest = 0;
    EXPECT_EQ(port_.Read(100, &rest, 1, 10), 1);
    EXPECT_EQ(rest, 6);
}

TEST_F(PtyPort, SilenceEndsTheReadAfterTheIdleTimeOut) {
    Open();
    unsigned char buf[5] = {};
    auto t0 = Clock::now();
    EXPECT_EQ(port_.Read(300, buf, 5, 10), 0);
    EXPECT_GE(MsSince(t0), 290);

    // Only silence counts: a trickle of 3 bytes with 60 ms gaps is collected whole,
    // then the remaining silence ends the read with the short count.
    std::thread sender([&] {
        for (unsigned char b = 1; b <= 3; ++b) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            (void)!write(pty_.master(), &b, 1);
        }
    });
    t0 = Clock::now();
    const int n = port_.Read(300, buf, 5, 10);
    const int ms = MsSince(t0);
    sender.join();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(buf[2], 3);
    EXPECT_GE(ms, 290);
}

TEST_F(PtyPort, HungUpLineReadsAsSilenceWithoutSpinning) {
    Open();
    pty_.CloseMaster();
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    unsigned char buf[4];
    const auto t0 = Clock::now();
    EXPECT_EQ(port_.Read(400, buf, 4, 10), 0);
    EXPECT_GE(MsSince(t0), 390);
    getrusage(RUSAGE_THREAD, &after);
    auto cpuUs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpuUs(after) - cpuUs(before), 200000L) << "the read spun on a hung-up line";
    const unsigned char zero = 0;
    EXPECT_EQ(port_.Write(&zero, 1), kWriteFailed);
}

TEST_F(PtyPort, HeldElsewhereIsToldFromOtherFailures) {
    Open();
    SerialPort second;
    EXPECT_EQ(second.Open(kCom, At(9600)), kOpenHeldElsewhere);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.NativeHandle(), SerialPort::kNoHandle);
    EXPECT_EQ(second.Open(kCom + 1, At(9600)), kOpenOtherFailure);
    EXPECT_EQ(second.ErrorText(), "No such file or directory") << "the system's own words";
    EXPECT_EQ(second.Open(kCom, At(12345)), kOpenHeldElsewhere);
    port_.Close();
    EXPECT_EQ(second.Open(kCom, At(12345)), kOpenOtherFailure)
        << "a baud rate the line cannot run";
    EXPECT_EQ(second.ErrorText(), "12345 baud is not a speed the line can run");
    Open();
    EXPECT_EQ(port_.ErrorText(), "") << "a successful open has nothing to say";
}

// A program that reads the tty without locking it (`cat` on the port, a serial
// terminal) takes the boot loader's answers: the port counts as held, by it.
TEST_F(PtyPort, AReaderWithoutALockHoldsThePort) {
    const std::string tty = ComDevicePath(kCom);
    const pid_t reader = fork();
    if (reader == 0) {
        for (int fd = 3; fd < 1024; ++fd) close(fd);  // not the test's own ends of the pty
        execl("/bin/cat", "cat", tty.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(reader, 0);
    // Until cat has the tty open.
    for (int i = 0; i < 400 && OtherOpeners(tty).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(OtherOpeners(tty), std::vector<std::string>{std::to_string(reader) + " (cat)"});
    SerialPort port;
    EXPECT_EQ(port.Open(kCom, At(9600)), kOpenHeldElsewhere);
    EXPECT_EQ(port.ErrorText(), "open in " + std::to_string(reader) + " (cat)");
    EXPECT_EQ(ProbePort(tty).kind, PortProbe::HeldElsewhere);
    EXPECT_EQ(ProcessesHolding(tty), std::vector<std::string>{std::to_string(reader) + " (cat)"});
    kill(reader, SIGTERM);
    int status = 0;
    waitpid(reader, &status, 0);
    // This process holds the pty's master side (the far end of the line): no reader.
    EXPECT_TRUE(OtherOpeners(tty).empty());
    EXPECT_EQ(port.Open(kCom, At(9600)), kOpenOk);
}

// Another program built on the flash library (another run of the update probing
// the port) locks the port itself: its open is no reader, or two runs started at
// once would each see the other's test-open. It is still named as a holder.
TEST_F(PtyPort, AnotherProgramOfTheFlashLibraryIsNoReader) {
    void* library = dlopen(NIMBRA_FLASH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const std::string tty = ComDevicePath(kCom);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t sibling = fork();
    if (sibling == 0) {
        // The same library mapped, the tty open without a lock, as a probe has it;
        // not the test's own ends of the pty.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready[1]) close(fd);
        const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(fd >= 0 ? 0 : 1);
    }
    ASSERT_GT(sibling, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(OtherOpeners(tty).empty());
    const std::vector<std::string> holders = ProcessesHolding(tty);
    EXPECT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders.empty() ? std::string() : holders.front().substr(0, std::to_string(sibling).size()),
              std::to_string(sibling));
    kill(sibling, SIGTERM);
    int status = 0;
    waitpid(sibling, &status, 0);
    dlclose(library);
}

// Exclusive mode belongs to the tty and outlives a close while someone else keeps
// it open (as the simulated bridge does); left set, it refuses every later open
// by an ordinary user. Root is not refused, so the flag itself is read back.
TEST_F(PtyPort, ExclusiveModeEndsWithTheLayersOwnOpen) {
    auto exclusive = [&] {
        int on = -1;
        EXPECT_EQ(ioctl(pty_.slave(), TIOCGEXCL, &on), 0);
        return on;
    };
    Open();
    EXPECT_EQ(exclusive(), 1) << "open";
    SerialPort second;
    ASSERT_EQ(second.Open(kCom, At(9600)), kOpenHeldElsewhere);
    EXPECT_EQ(exclusive(), 1) << "a refused open leaves the holder's mode";
    port_.Close();
    EXPECT_EQ(exclusive(), 0) << "closed";
    ASSERT_EQ(second.Open(kCom, At(12345)), kOpenOtherFailure);
    EXPECT_EQ(exclusive(), 0) << "an open that failed after taking exclusive mode";
}

// A pty keeps speed, stop bits and the raw flags; it forces CS8 without parity,
// so parity and data bits cannot be seen here.
TEST_F(PtyPort, LineSettingsReachTheTty) {
    struct Case {
        int parity, stopBits, dataBits, baud;
        bool twoStop;
        tcflag_t size;
        speed_t speed;
    };
    const Case cases[] = {
        {0, 2, 8, 9600, true, CS8, B9600},
        {0, 0, 8, 115200, false, CS8, B115200},
        {0, 1, 8, 19200, true, CS8, B19200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parity * 100 + c.stopBits * 10 + c.dataBits);
        SerialPort h;
        SerialSettings settings;
        settings.baud = c.baud;
        settings.parity = c.parity;
        settings.stopBits = c.stopBits;
        settings.dataBits = c.dataBits;
        ASSERT_EQ(h.Open(kCom, settings), kOpenOk);
        termios t{};
        ASSERT_EQ(tcgetattr(static_cast<int>(h.NativeHandle()), &t), 0);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
}

// The library's write over the real port: the thread's pump runs before it.
TEST_F(PtyPort, WriteDispatchesTheThreadsPumpAndPurgeDiscardsInput) {
    Open();
    nimbra::flash::PortLine line(port_);
    int calls = 0;
    SetThreadMessagePump([](void* c) { ++*static_cast<int*>(c); }, &calls);
    const unsigned char frame[] = {0x01, 0x01, 0x00, 0xFF, 0x03, 0x00};
    EXPECT_EQ(nimbra::flash::WriteComPort(line, frame, 5), 5);
    EXPECT_GE(calls, 1);
    // Another thread's pump is its own.
    std::thread([&] {
        EXPECT_EQ(nimbra::flash::WriteComPort(line, frame, 5), 5);
    }).join();
    const int afterOther = calls;
    EXPECT_EQ(ReadMaster(10).size(), 10u);
    EXPECT_EQ(afterOther, calls);

    const unsigned char junk[] = {9, 9, 9};
    (void)!write(pty_.master(), junk, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_.Purge(Queue::Input);
    unsigned char b = 0;
    EXPECT_EQ(port_.Read(50, &b, 1, 10), 0);
}

}  // namespace
