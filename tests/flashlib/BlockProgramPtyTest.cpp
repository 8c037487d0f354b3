// The block cases over a real pty and the platform's serial port: the stand-in
// loader serves the master side from a thread of its own.
#include "BlockSteps.h"
#include "PtyLine.h"

#include <atomic>
#include <poll.h>
#include <thread>
#include <unistd.h>

using flashtest::BlockSteps;

namespace {

// The one port number given both to the pty in Open and to the serial port opened right after it.
constexpr std::uint16_t kCom = 11;

class PtyBootLoader final : public flashtest::FakeBootLoader {
public:
    PtyBootLoader(int master, Responder responder) : FakeBootLoader(std::move(responder)), master_(master) {
        // The thread starts in the constructor body, after master_ and stop_ are initialized, so
        // Serve never sees them unset.
        thread_ = std::thread([this] { Serve(); });
    }
    ~PtyBootLoader() override {
        // Serve checks stop_ at least once per 20 ms poll, so join waits at most about one poll
        // period plus the reply in hand.
        stop_ = true;
        thread_.join();
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd pfd{master_, POLLIN, 0};
            // The 20 ms time-out keeps the loop rechecking stop_. Time-outs, poll errors and
            // wake-ups without POLLIN, such as a hang-up, all loop again.
            if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) continue;
            std::uint8_t chunk[4096];
            const ssize_t got = read(master_, chunk, sizeof chunk);
            if (got <= 0) continue;
            // Take may keep an incomplete frame buffered until a later read completes it, and then
            // returns nothing to write.
            const auto out = Take(chunk, static_cast<std::size_t>(got));
            // The write's result is dropped on purpose; the (void)! form silences the
            // unused-result warning.
            if (!out.empty()) (void)!write(master_, out.data(), out.size());
        }
    }

    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PtyLoaderLine final : public flashtest::LoaderLine {
public:
    ~PtyLoaderLine() override {
        // The serial port is closed before the pty it was opened on.
        serial_.Close();
        pty_.Close();
    }
    void Open(const std::string& dir) override {
        // ASSERT macros return from this void function, so a failed pty skips the serial open and
        // the fixture's ASSERT_NO_FATAL_FAILURE ends SetUp.
        ASSERT_NO_FATAL_FAILURE(pty_.Open(dir, kCom));
        nimbra::platform::SerialSettings settings;
        settings.baud = 115200;
        ASSERT_EQ(serial_.Open(kCom, settings), 0);
    }
    std::unique_ptr<flashtest::FakeBootLoader> Loader(flashtest::FakeBootLoader::Responder responder) override {
        // Each loader serves pty_.master() from its own thread and sees only the bytes the serial
        // port writes.
        return std::make_unique<PtyBootLoader>(pty_.master(), std::move(responder));
    }
    nimbra::flash::Line& line() override { return portLine_; }

private:
    nimbra::testsupport::PtyLine pty_;
    nimbra::platform::SerialPort serial_;
    // serial_ is declared before portLine_, so it is already constructed when portLine_ takes its
    // reference.
    nimbra::flash::PortLine portLine_{serial_};
};

// LineKindName gives each case the suffix Pty.
INSTANTIATE_TEST_SUITE_P(Lines, BlockSteps,
                         ::testing::Values(flashtest::LineKind{
                             "Pty", [] { return std::unique_ptr<flashtest::LoaderLine>(new PtyLoaderLine); }}),
                         flashtest::LineKindName);

}  // namespace
