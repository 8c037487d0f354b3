#include <cstring>

#include "simulator/LoggerModel.h"
#include "ModelTestUtil.h"

using namespace modeltest;
using nimbra::sim::LoggerModel;
using nimbra::sim::Mode;

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class LoggerModelTest : public ::testing::Test {
protected:
    void Make(nimbra::sim::LoggerConfig cfg = {}) {
        model_ = std::make_unique<LoggerModel>(std::move(cfg), timing_, kT0, [this] { return now_; });
        ASSERT_TRUE(model_->TakeConfiguredFaults());
        model_->Plugged("COM3 -> /dev/pts/9", true);
    }
    Bytes LineOut() {
        std::uint8_t buf[256];
        const std::size_t n = model_->Line().Due(now_, buf, sizeof buf);
        model_->Line().Sent(n);
        return Bytes(buf, buf + n);
    }
    // One command-link exchange; r < 0 a receive failure, no value: no answer.
    std::optional<Bytes> Link(const std::string& data) {
        const Bytes req = LinkRequest(CommandFrame(data));
        if (model_->LinkOpen(7) != 0) return std::nullopt;
        model_->LinkData(7, req.data(), req.size(), now_);
        auto reply = model_->TakeLinkReply(now_);
        model_->LinkClosed(7);
        if (!reply) return std::nullopt;
        return reply->bytes;
    }
    bool Noted(const std::string& what) const {
        const auto lines = model_->Notes().Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    }

    TimePoint now_ = kT0;
    nimbra::sim::Timing timing_;
    std::unique_ptr<LoggerModel> model_;
};

// The latch's reset and boot-mode lines select the mode; each start of the normal
// firmware is a boot. A refused latch write changes nothing.
TEST_F(LoggerModelTest, TheLatchSelectsTheMode) {
    Make();
    EXPECT_EQ(model_->CurrentMode(), Mode::NormalFirmware);
    EXPECT_EQ(model_->BootCount(), 1);
    const struct {
        std::uint16_t mask, value;
        Mode mode;
        int boots;
        Bytes line;
    } steps[] = {
        {3, 0, Mode::Reset, 1, {}},
        {3, 2, Mode::Reset, 1, {}},
        {3, 3, Mode::BootLoader, 1, {0x00}},  // the announcement
        {1, 0, Mode::Reset, 1, {}},
        {1, 1, Mode::BootLoader, 1, {0x00}},  // boot mode is still high
        {3, 0, Mode::Reset, 1, {}},
        {1, 1, Mode::NormalFirmware, 2, {}},
        {2, 2, Mode::NormalFirmware, 2, {}},  // boot mode alone restarts nothing
    };
    for (const auto& s : steps) {
        EXPECT_EQ(model_->Latch(s.mask, s.value, now_), 0);
        EXPECT_EQ(model_->CurrentMode(), s.mode) << s.mask << "/" << s.value;
        EXPECT_EQ(model_->BootCount(), s.boots);
        EXPECT_EQ(LineOut(), s.line);
    }
    ASSERT_TRUE(model_->AddFault("gpio-fail"));
    EXPECT_EQ(model_->Latch(3, 0, now_), 1);
    EXPECT_EQ(model_->CurrentMode(), Mode::NormalFirmware);
}

// Bytes on the line: ignored by the normal firmware, garbage at the wrong speed,
// echoed by the boot loader at the right one. All count as bytes to the device.
TEST_F(LoggerModelTest, TheModeAndTheTtysSpeedDecideWhatTheLineCarries) {
    Make();
    EXPECT_FALSE(model_->LineBytes(Text("xyz").data(), 3, now_, 9600));
    EXPECT_EQ(LineOut(), Bytes{});
    model_->Latch(3, 0, now_);
    model_->Latch(3, 3, now_);
    LineOut();
    const Bytes sync = Frame(0x01, {0x00}, 0x03);
    model_->LineBytes(sync.data(), sync.size(), now_, 115200);
    EXPECT_EQ(LineOut(), Bytes{}) << "at 115200 while the line runs at 9600: garbage";
    model_->LineBytes(sync.data(), sync.size(), now_, 9600);
    EXPECT_EQ(LineOut(), sync + Frame(0x02, {0x06}, 0x03));
    EXPECT_EQ(model_->GetStats().bytesToDevice, 3 + 2 * sync.size());
    EXPECT_TRUE(Noted("byte ignored (normal firmware) x3"));
    EXPECT_TRUE(Noted("garbage byte (tty at 115200 baud, line at 9600) x5"));
}

// What starts from the flash: nothing from a blank one; from an image cut off after
// block 0, nothing when the firmware checks its image, else the firmware with the
// version tag it finds. Without firmware the link opens but nothing answers.
TEST_F(LoggerModelTest, TheFlashDecidesWhetherTheFirmwareStarts) {
    Bytes cut = nimbra::sim::MakeFirmwareImage("7.42", 3 * 2048);
    cut.resize(2048);
    const struct {
        const char* what;
        Bytes flash;
        bool checkImage;
        Mode mode;
    } cases[] = {
        {"blank", Bytes(2048, 0xFF), true, Mode::NoFirmware},
        {"blank, no image check", Bytes(2048, 0xFF), false, Mode::NoFirmware},
        {"cut off", cut, true, Mode::NoFirmware},
        {"cut off, no image check", cut, false, Mode::NormalFirmware},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nimbra::sim::LoggerConfig cfg;
        cfg.flash = c.flash;
        cfg.checkImage = c.checkImage;
        Make(cfg);
        EXPECT_EQ(model_->CurrentMode(), c.mode);
        EXPECT_EQ(model_->BootCount(), c.mode == Mode::NormalFirmware ? 1 : 0);
        const auto ruinf = Link("RUINF:");
        EXPECT_EQ(ruinf.has_value(), c.mode == Mode::NormalFirmware);
        const std::string v = "FWV=\x04\x00" "7.42";
        if (ruinf) {
            EXPECT_NE(std::search(ruinf->begin(), ruinf->end(), v.begin(), v.end()), ruinf->end());
        }
    }
}

// An accepted ICHIP hands the line to the network module; "$$$" waits for the port's
// open; the closing command gives the line back and the new version is reported.
TEST_F(LoggerModelTest, TheModuleTakesTheLineFromICHIPToTheClosingCommand) {
    Make();
    ASSERT_TRUE(Link(std::string("ICHIP:MODE=\x01\x00" "1", 14)));
    EXPECT_EQ(model_->CurrentMode(), Mode::NetModuleUpdate);
    EXPECT_EQ(Link("RUINF:"), std::nullopt) << "the link is refused meanwhile";
    EXPECT_EQ(model_->Deadline(), nimbra::sim::kNever) << "\"$$$\" waits for the port";
    now_ += milliseconds(10);
    model_->PortOpened(now_);
    EXPECT_EQ(model_->Deadline(), now_ + milliseconds(50));
    now_ += milliseconds(50);
    model_->OnTime(now_);
    EXPECT_EQ(LineOut(), Text("$$$"));

    Bytes image(64, 0x11);
    const std::string tag = std::string(nimbra::sim::kNetVersionMarker) + "9.87";
    std::memcpy(image.data() + 8, tag.c_str(), tag.size() + 1);
    const Bytes session = Text("\r") + Text("D 10000000,20:") + image + Text("S\r");
    model_->LineBytes(session.data(), session.size(), now_, 115200);
    EXPECT_EQ(LineOut(), Text(">>"));
    EXPECT_EQ(model_->CurrentMode(), Mode::NormalFirmware);
    EXPECT_EQ(model_->BootCount(), 1) << "the firmware carried on";
    const auto ruinf = Link("RUINF:");
    ASSERT_TRUE(ruinf);
    const std::string v = "NETV=\x04\x00" "9.87";
    EXPECT_NE(std::search(ruinf->begin(), ruinf->end(), v.begin(), v.end()), ruinf->end());
}

// Fault line-stall: the rest of a read waits while the line is stalled, and is taken
// when it flows again.
TEST_F(LoggerModelTest, AStalledLineHoldsTheRestOfARead) {
    nimbra::sim::LoggerConfig cfg;
    cfg.faults = {"line-stall:record=0"};
    Make(cfg);
    Link(std::string("ICHIP:MODE=\x01\x00" "1", 14));
    model_->PortOpened(now_);
    now_ += milliseconds(50);
    model_->OnTime(now_);
    LineOut();
    const Bytes rec = Text("D 10000000,2:") + Bytes{1, 2, 3, 4};
    model_->LineBytes(rec.data(), rec.size(), now_, 115200);
    EXPECT_TRUE(model_->LineStalled());
    EXPECT_TRUE(model_->Net().Records().empty());
    model_->ReleaseLine(now_, 0);
    EXPECT_FALSE(model_->LineStalled());
    EXPECT_EQ(model_->Net().Read(0x10000000, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(LineOut(), Text(">"));
}

}  // namespace
