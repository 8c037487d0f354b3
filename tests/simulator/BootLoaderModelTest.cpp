/*
 * Drives a simulated boot loader byte by byte through its serial protocol and checks what it sends
 * back: echoes, answer frames, when answers are ready, how long each byte takes on the line, and
 * what ends up in the flash image. The fixture builds the model over an erased flash buffer, fault
 * list, notes and timing. Feed passes each byte with one arrival time and merges the outputs into
 * one Exchange. Each test calls Start first, which sets the line to 9600 baud, and later commands
 * build on earlier ones in the same session.
 */
#include <functional>

#include "simulator/BootLoaderModel.h"
#include "ModelTestUtil.h"

using namespace modeltest;
using nimbra::sim::BootLoaderModel;

namespace {

const Bytes kAck = Frame(0x02, {0x06}, 0x03);

// A two-byte status payload, which the loader sends once for each data frame of a block.
Bytes Status(std::uint8_t st1, std::uint8_t st2) { return Frame(0x02, {st1, st2}, 0x03); }

// Builds a command over one 2048-byte block, with start and end as three big-endian bytes each;
// for example start 0x800 gives end 0xFFF, sent as 00 08 00 00 0F FF.
Bytes BlockCommand(std::uint8_t cmd, std::uint32_t start) {
    const std::uint32_t end = start + 2047;
    return Frame(0x01, {cmd, static_cast<std::uint8_t>(start >> 16), static_cast<std::uint8_t>(start >> 8),
                        static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(end >> 16),
                        static_cast<std::uint8_t>(end >> 8), static_cast<std::uint8_t>(end)},
                 0x03);
}

// Cuts the k-th 256-byte slice of a block. Only slice 7, the last of eight, ends in 0x03; slices 0
// to 6 end in 0x17.
Bytes DataFrame(const Bytes& block, int k) {
    return Frame(0x02, Bytes(block.begin() + k * 256, block.begin() + (k + 1) * 256), k == 7 ? 0x03 : 0x17);
}

// Fills a block with a pattern that changes from byte to byte and shifts between slices. For seed
// 0x31 at i = 256 this is 0x31 + 1792 + 1, which wraps to 0x32.
Bytes BlockData(std::uint8_t seed) {
    Bytes d(2048);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return d;
}

class BootLoaderModelTest : public ModelFixture {
protected:
    // Collects the outputs of one fed byte sequence; a flag is set if any byte raised it.
    struct Exchange {
        Sent sent;
        bool vanish = false, fastLine = false;
    };
    // Feeds `bytes` as arrived at `t` and collects what the boot loader gives.
    Exchange Feed(const Bytes& bytes, TimePoint t) {
        Exchange x;
        for (std::uint8_t b : bytes) {
            const BootLoaderModel::Output out = model_.Receive(b, t);
            x.sent.Add(out);
            x.vanish |= out.vanish;
            x.fastLine |= out.fastLine;
            // Bytes after the one that made the loader vanish are never fed, so tests see the
            // session end at that point.
            if (out.vanish) break;
        }
        return x;
    }

    // flash_ and timing_ are declared before model_ so they are initialized before the model is
    // built from them.
    Bytes flash_ = Bytes(nimbra::sim::kFlashSize, 0xFF);
    nimbra::sim::Timing timing_{false, 30, 15, 0, 0, 0};  // erase 30 ms, block programming 15 ms
    BootLoaderModel model_{flash_, faults_, notes_, timing_};
};

// The announcement after reset: one 0x00 at 9600 baud unless a fault says otherwise.
TEST_F(BootLoaderModelTest, AnnouncesItselfAt9600) {
    const struct {
        const char* fault;
        Bytes announcement;
        bool echoes;
    } cases[] = {
        {"", {0x00}, true},
        {"announce=55", {0x55}, true},
        {"announce=none", {}, true},
        {"noecho", {0x00}, false},
    };
    for (const auto& c : cases) {
        faults_.clear();
        // An empty fault string means no fault is added; the model is restarted under each fault
        // in turn.
        if (*c.fault) AddFault(c.fault);
        Sent s;
        s.Add(model_.Start(kT0));
        EXPECT_EQ(s.bytes, c.announcement) << c.fault;
        if (!s.bytes.empty()) {
            // Eleven bit times per byte at 9600 baud.
            EXPECT_DOUBLE_EQ(s.byteSeconds[0], 11.0 / 9600) << c.fault;
        }
        EXPECT_EQ(model_.Baud(), 9600);
        // One 0x00 byte checks echoing: one byte comes back, or none under noecho.
        EXPECT_EQ(Feed({0x00}, kT0).sent.echo.size(), c.echoes ? 1u : 0u) << c.fault;
    }
}

// Command frames, good and bad, each with its echo and its status (or silence).
TEST_F(BootLoaderModelTest, AnswersCommandFrames) {
    model_.Start(kT0);
    // These 4096 zeroed bytes must read 0xFF again once the erase case runs; the check after the
    // loop confirms this.
    std::fill(flash_.begin(), flash_.begin() + 4096, 0x00);
    const struct {
        const char* what;
        Bytes frame;
        Bytes answer;
        int delayMs;
    } cases[] = {
        {"sync", Frame(0x01, {0x00}, 0x03), kAck, 0},
        {"erase", Frame(0x01, {0x20}, 0x03), kAck, 30},
        {"bad SUM", {0x01, 0x01, 0x00, 0xFE, 0x03}, Frame(0x02, {0x07}, 0x03), 0},
        {"no ETX", {0x01, 0x01, 0x00, 0xFF, 0x17}, Frame(0x02, {0x07}, 0x03), 0},
        {"unknown command", Frame(0x01, {0x77}, 0x03), Frame(0x02, {0x04}, 0x03), 0},
        {"reset with data", Frame(0x01, {0x00, 0x01}, 0x03), Frame(0x02, {0x05}, 0x03), 0},
        {"range past the flash", Frame(0x01, {0x40, 0x07, 0xFF, 0x00, 0x08, 0x07, 0xFF}, 0x03), Frame(0x02, {0x05}, 0x03), 0},
        {"unaligned range", Frame(0x01, {0x13, 0x00, 0x00, 0x10, 0x00, 0x07, 0xFF}, 0x03), Frame(0x02, {0x05}, 0x03), 0},
        {"data frame without a command", Frame(0x02, Bytes(256, 1), 0x03), {}, 0},
        {"bare bytes", {0x55, 0xAA, 0x00, 0x03}, {}, 0},
    };
    TimePoint t = kT0;
    for (const auto& c : cases) {
        // Each case arrives 10 ms after the last, so ready times are checked against the case's
        // own arrival plus its processing delay, such as 30 ms for erase.
        t += milliseconds(10);
        const Exchange x = Feed(c.frame, t);
        // The echo is checked for every case, including frames that get no answer at all.
        EXPECT_EQ(x.sent.echo, c.frame) << c.what;
        EXPECT_EQ(x.sent.bytes, c.answer) << c.what;
        EXPECT_EQ(x.sent.processingMs, c.delayMs) << c.what;
        if (!c.answer.empty()) {
            EXPECT_EQ(x.sent.ready[0], t + milliseconds(c.delayMs)) << c.what;
        }
    }
    EXPECT_TRUE(std::all_of(flash_.begin(), flash_.end(), [](std::uint8_t b) { return b == 0xFF; })) << "erased";

    // The signature: ACK, then a 28-byte data frame.
    const Exchange sig = Feed(Frame(0x01, {0xC0}, 0x03), t);
    ASSERT_EQ(sig.sent.bytes.size(), 33u);
    // Skips the 5-byte ACK. Rebuilding the rest from its payload (all but the first two and last
    // two bytes) must give identical bytes, so its length and sum bytes agree with its content.
    const Bytes data(sig.sent.bytes.begin() + 5, sig.sent.bytes.end());
    EXPECT_EQ(data, Frame(0x02, Bytes(data.begin() + 2, data.end() - 2), 0x03)) << "a well-formed frame";

    // The baud-rate command is answered at 9600; then the line runs at 115200.
    const Exchange baud = Feed(Frame(0x01, {0x9A, 0x00, 0x00, 0x0A, 0x01}, 0x03), t);
    EXPECT_EQ(baud.sent.bytes, kAck);
    // The ACK to the baud command still goes out at 9600. Only after it does fastLine switch the
    // model to 115200.
    EXPECT_DOUBLE_EQ(baud.sent.byteSeconds[0], 11.0 / 9600);
    EXPECT_TRUE(baud.fastLine);
    EXPECT_EQ(model_.Baud(), 115200);
    EXPECT_DOUBLE_EQ(Feed(Frame(0x01, {0x00}, 0x03), t).sent.byteSeconds[0], 11.0 / 115200);
}

// A block programmed frame by frame, verified, and refused when written twice.
TEST_F(BootLoaderModelTest, ProgramsVerifiesAndRefusesCellsNotErased) {
    model_.Start(kT0);
    const Bytes block = BlockData(0x31);
    auto runBlock = [&](std::uint8_t cmd, const Bytes& data) {
        // Every frame of the block is fed at kT0, so the final status's ready time shows only the
        // 15 ms programming delay.
        Sent s = Feed(BlockCommand(cmd, 0x800), kT0).sent;
        for (int k = 0; k < 8; ++k) s.Add(Feed(DataFrame(data, k), kT0).sent);
        return s;
    };
    Bytes good = kAck;
    for (int k = 0; k < 8; ++k) good += Status(0x06, 0x06);
    Sent s = runBlock(0x40, block);
    EXPECT_EQ(s.bytes, good + kAck) << "eight frame statuses and the block's final status";
    EXPECT_EQ(s.ready.back(), kT0 + milliseconds(15)) << "the final status after the programming time";
    EXPECT_TRUE(std::equal(block.begin(), block.end(), flash_.begin() + 0x800));

    // Verifying the block just written passes frame by frame, and verify adds no final status
    // after the eighth frame.
    EXPECT_EQ(runBlock(0x13, block).bytes, good) << "verify: equal, no final status";
    Bytes other = block;
    // Byte 521 lies in slice 2 (bytes 512 to 767), so only the status for frame 2 changes.
    other[2 * 256 + 9] ^= 0x55;
    Bytes mismatch = kAck;
    for (int k = 0; k < 8; ++k) mismatch += k == 2 ? Status(0x06, 0x1A) : Status(0x06, 0x06);
    EXPECT_EQ(runBlock(0x13, other).bytes, mismatch);

    Bytes twice = kAck;
    for (int k = 0; k < 8; ++k) twice += Status(0x06, 0x1B);
    // Writing over cells that are already programmed is refused for every frame and again in the
    // final status. The check that follows shows the flash kept the first block.
    EXPECT_EQ(runBlock(0x40, other).bytes, twice + Frame(0x02, {0x1B}, 0x03));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), flash_.begin() + 0x800)) << "the cells kept what they had";
}

// Each fault changes one answer of the same session: sync, signature, block 0.
TEST_F(BootLoaderModelTest, FaultsChangeTheMatchingAnswer) {
    struct Session {
        // Index 0 is sync, 1 is signature, 2 is the block command, and 3 to 10 are data frames 0
        // to 7, so frame=3 lands at x[6].
        std::vector<Sent> x;  // per frame sent: sync, signature, command, data frames 0..7
        bool vanished = false;
    };
    const Bytes block = BlockData(0x50);
    const struct {
        const char* fault;
        std::function<void(const Session&)> check;
    } cases[] = {
        {"nak:cmd=00", [](const Session& s) { EXPECT_EQ(s.x[0].bytes, Frame(0x02, {0x15}, 0x03)); }},
        {"silence:cmd=00", [](const Session& s) { EXPECT_TRUE(s.x[0].bytes.empty()); }},
        {"badsum:cmd=c0",
         [](const Session& s) {
             // Only the first 5 bytes are checked; the signature data frame after them is not part
             // of this check.
             const Bytes badSum{0x02, 0x01, 0x06, 0xFA, 0x03};
             EXPECT_EQ(Bytes(s.x[1].bytes.begin(), s.x[1].bytes.begin() + 5), badSum);
         }},
        {"etb:cmd=40,block=0", [](const Session& s) { EXPECT_EQ(s.x[2].bytes, Frame(0x02, {0x06}, 0x17)); }},
        {"slow=40:cmd=00",
         [](const Session& s) {
             EXPECT_EQ(s.x[0].bytes, kAck);
             EXPECT_EQ(s.x[0].ready[0], kT0 + milliseconds(40));
             EXPECT_EQ(s.x[0].processingMs, 40);
         }},
        {"nak:cmd=40,block=0,frame=3",
         [](const Session& s) {
             EXPECT_EQ(s.x[6].bytes, Status(0x06, 0x15));
             // Data frame 7 is answered normally, but the block's final status reports failure
             // because of the earlier NAK.
             EXPECT_EQ(s.x[10].bytes, Status(0x06, 0x06) + Frame(0x02, {0x1B}, 0x03)) << "the block failed";
         }},
        {"badsum:cmd=40,frame=8",
         [](const Session& s) {
             const Bytes badSum{0x02, 0x01, 0x06, 0xFA, 0x03};
             // frame=8 hits the block's final status, which follows data frame 7's status.
             EXPECT_EQ(s.x[10].bytes, Status(0x06, 0x06) + badSum);
         }},
        {"vanish:cmd=40,block=0,frame=5",
         [](const Session& s) {
             EXPECT_TRUE(s.vanished);
             // The session stops on data frame 5, so entries 0 to 8 exist and the last one is
             // empty.
             EXPECT_EQ(s.x.size(), 9u) << "nothing after frame 5";
             EXPECT_TRUE(s.x[8].bytes.empty());
         }},
        {"noecho:cmd=c0",
         [](const Session& s) {
             EXPECT_EQ(s.x[1].echo, Frame(0x01, {0xC0}, 0x03)) << "the matching frame is still echoed";
             // The frame the fault names is still echoed; echo stops with the next frame.
             EXPECT_TRUE(s.x[2].echo.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        faults_.clear();
        AddFault(c.fault);
        model_.Start(kT0);
        Session s;
        std::vector<Bytes> frames{Frame(0x01, {0x00}, 0x03), Frame(0x01, {0xC0}, 0x03), BlockCommand(0x40, 0)};
        for (int k = 0; k < 8; ++k) frames.push_back(DataFrame(block, k));
        // Reset to erased for each run, since every session programs block 0 and a second write
        // would be refused.
        std::fill(flash_.begin(), flash_.end(), 0xFF);
        for (const Bytes& f : frames) {
            const Exchange x = Feed(f, kT0);
            s.x.push_back(x.sent);
            if ((s.vanished = x.vanish)) break;
        }
        c.check(s);
        // Each fault must record a note saying it fired, so a fault that never matched cannot pass
        // silently.
        EXPECT_TRUE(Noted("fault " + std::string(c.fault) + " fires"));
    }
}

// A frame that stops arriving is dropped after 500 ms of silence, not before.
TEST_F(BootLoaderModelTest, DropsAFrameCutShortAfterSilence) {
    model_.Start(kT0);
    EXPECT_EQ(model_.Deadline(), nimbra::sim::kNever);
    // Four bytes of a longer frame arm a deadline 500 ms after the last byte.
    Feed({0x01, 0x07, 0x40, 0x00}, kT0);
    EXPECT_EQ(model_.Deadline(), kT0 + milliseconds(500));
    model_.OnTime(kT0 + milliseconds(499));
    EXPECT_EQ(model_.Deadline(), kT0 + milliseconds(500));
    // At exactly 500 ms the partial frame is dropped and the deadline is cleared. A complete frame
    // at 600 ms then gets an ACK, so the parser starts over cleanly.
    model_.OnTime(kT0 + milliseconds(500));
    EXPECT_EQ(model_.Deadline(), nimbra::sim::kNever);
    EXPECT_TRUE(Noted("incomplete frame dropped after silence: 01 07 40 00"));
    EXPECT_EQ(Feed(Frame(0x01, {0x00}, 0x03), kT0 + milliseconds(600)).sent.bytes, kAck);
}

}  // namespace
