// The boot loader's control steps over an in-memory line: the bridge lines they
// drive, the frames they send and the codes they make of the answers. The same
// protocol code runs over the serial port in the update tests against nimbra-sim.
#include "FakeBootLoader.h"
#include "flashlib/FlashCore.h"

#include <gtest/gtest.h>

using namespace nimbra::flash;
using flashtest::FakeBootLoader;
using flashtest::Frame;
using flashtest::MemoryLine;
using Bytes = std::vector<std::uint8_t>;
using Latches = std::vector<std::pair<unsigned short, unsigned short>>;

namespace {

// A status frame with its last byte refused (NAK), or with a broken end.
Bytes Refused() { return flashtest::Status({0x15}); }
Bytes Broken() {
    Bytes b = flashtest::Status({0x06});
    b.back() = ETB;
    return b;
}

TEST(BootSteps, BootModeEntryDrivesResetThenBootLineAndWaitsForTheAnnounce) {
    for (const bool announces : {true, false}) {
        SCOPED_TRACE(announces ? "announced" : "silent");
        MemoryLine line;
        line.onLatch = [&](unsigned short, unsigned short value) {
            return value == 3 && announces ? Bytes{0x00} : Bytes{};
        };
        EXPECT_EQ(Programming_Mode(line, true), announces ? 0 : -5);
        // Reset held, boot line set, reset released: the target starts in its boot loader.
        EXPECT_EQ(line.Latches(), (Latches{{3, 0}, {3, 2}, {3, 3}}));
    }
    MemoryLine line;
    EXPECT_EQ(Programming_Mode(line, false), 0);
    EXPECT_EQ(line.Latches(), (Latches{{3, 2}, {3, 0}})) << "leaving: reset with the boot line low";
}

TEST(BootSteps, CommandCodesFromTheAnswers) {
    struct Case {
        const char* name;
        CommandCode (*step)(Line&);
        std::uint8_t command;
        Bytes (*answer)();
        int result;
    };
    const auto healthy = [] { return flashtest::Status({0x06}); };
    const Case cases[] = {
        {"erase accepted", Erace_Flash, 0x20, healthy, 0},
        {"erase refused", Erace_Flash, 0x20, Refused, -4},
        {"erase status broken", Erace_Flash, 0x20, Broken, -3},
        {"signature accepted", Silicon_Signature, 0xC0, healthy, 0},
        {"signature refused", Silicon_Signature, 0xC0, Refused, -4},
        {"signature status broken", Silicon_Signature, 0xC0, Broken, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBootLoader loader([&](const Frame&, std::uint8_t) { return c.answer(); });
        MemoryLine line(&loader);
        EXPECT_EQ(c.step(line), c.result);
        const auto frames = loader.Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].first, SOH);
        EXPECT_EQ(frames[0].payload, Bytes{c.command});
        EXPECT_EQ(frames[0].last, ETX);
    }
}

TEST(BootSteps, SynchronisationRetriesUntilAcceptedAndGivesUpAfterSixteen) {
    int tries = 0;
    FakeBootLoader loader([&](const Frame&, std::uint8_t) { return ++tries < 5 ? Broken() : flashtest::Status({0x06}); });
    MemoryLine line(&loader);
    EXPECT_EQ(Reset_Synchro(line, false), 0);
    EXPECT_EQ(tries, 5);

    FakeBootLoader deaf([](const Frame&, std::uint8_t) { return Broken(); });
    MemoryLine dead(&deaf);
    EXPECT_EQ(Reset_Synchro(dead, false), -5);
    const auto frames = deaf.Frames();
    EXPECT_EQ(frames.size(), 16u);
    for (const Frame& f : frames) EXPECT_EQ(f.payload, Bytes{0x00});
}

TEST(BootSteps, BaudRateChangeSendsItsFrameAndTheWriteFailureIsReported) {
    FakeBootLoader loader;
    MemoryLine line(&loader);
    EXPECT_EQ(Change_BaudRate(line), 0);
    ASSERT_EQ(loader.Frames().size(), 1u);
    EXPECT_EQ(loader.Frames()[0].payload, (Bytes{0x9A, 0x00, 0x00, 0x0A, 0x01}));

    // A line that refuses every write: the step says so instead of waiting.
    struct Refusing : MemoryLine {
        int Write(const void*, int) override { return nimbra::platform::kWriteFailed; }
    } refusing;
    EXPECT_EQ(Change_BaudRate(refusing), -2);
    EXPECT_EQ(Erace_Flash(refusing), -1);
    EXPECT_EQ(Reset_Synchro(refusing, true), -1);
}

}  // namespace
