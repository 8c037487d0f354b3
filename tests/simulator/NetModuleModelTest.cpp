#include <cstring>

#include "simulator/NetModuleModel.h"
#include "ModelTestUtil.h"
#include "simulator/Simulator.h"

using namespace modeltest;
using nimbra::sim::kNever;
using nimbra::sim::NetModuleModel;

namespace {

const Bytes kPrompt{'>'};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Record(std::uint32_t addr, const Bytes& data) {
    char hdr[32];
    std::snprintf(hdr, sizeof hdr, "D %x,%zx:", addr, data.size() / 2);
    return Text(hdr) + data;
}

Bytes EraseBlock(const std::string& text) {
    Bytes b(64, 0);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

class NetModuleModelTest : public ModelFixture {
protected:
    struct Fed {
        Sent sent;
        bool stall = false, leave = false;
    };
    Fed Feed(const Bytes& bytes, TimePoint t) {
        Fed f;
        for (std::uint8_t b : bytes) {
            const NetModuleModel::Output out = model_.Receive(b, t);
            f.sent.Add(out);
            f.stall |= out.stall;
            f.leave |= out.leave;
        }
        return f;
    }
    // Update mode with the port open and "$$$" sent.
    void Ready() {
        model_.Enter(kT0, true);
        ASSERT_EQ(model_.Deadline(true), kT0 + milliseconds(timing_.dollarDelayMs));
        Sent s;
        s.Add(model_.OnTime(kT0 + milliseconds(timing_.dollarDelayMs), true));
        ASSERT_EQ(s.bytes, Text("$$$"));
    }

    nimbra::sim::Timing timing_{false, 0, 0, 20, 40, 5};  // "$$$" 20 ms, erase 40 ms, record 5 ms
    NetModuleModel model_{faults_, notes_, timing_};
};

// "$$$" follows the module's delay when the port is open, else the port's next open
// (and at least 50 ms after it, so that the purge after an open cannot swallow it).
TEST_F(NetModuleModelTest, DollarWaitsForThePort) {
    const struct {
        const char* fault;
        bool portOpen;
        int delayMs;
        int expectedMs;  // after entering, or after the open
        Bytes sent;
    } cases[] = {
        {"", true, 20, 20, Text("$$$")},
        {"", false, 20, 50, Text("$$$")},
        {"", false, 80, 80, Text("$$$")},
        {"dollar-prefix", true, 20, 20, Text("\r\n$$$")},
        {"no-dollar", true, 20, 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.portOpen ? " port open" : " port closed"));
        faults_.clear();
        if (*c.fault) AddFault(c.fault);
        timing_.dollarDelayMs = c.delayMs;
        NetModuleModel m(faults_, notes_, timing_);
        m.Enter(kT0, c.portOpen);
        TimePoint from = kT0;
        if (!c.portOpen) {
            EXPECT_EQ(m.Deadline(true), kNever) << "nothing before the product opens its port";
            from = kT0 + milliseconds(300);
            m.PortOpened(from);
        }
        EXPECT_EQ(m.Deadline(true), from + milliseconds(c.expectedMs));
        Sent early;
        early.Add(m.OnTime(from + milliseconds(c.expectedMs - 1), true));
        EXPECT_TRUE(early.bytes.empty());
        Sent s;
        s.Add(m.OnTime(from + milliseconds(c.expectedMs), true));
        EXPECT_EQ(s.bytes, c.sent);
        EXPECT_EQ(s.processingMs, c.delayMs) << "the module's own delay counts, withheld or not";
        EXPECT_EQ(m.Deadline(true), kNever);
    }
}

// The product's side of an update: prompts, the erase block, records into the store,
// the closing command. Bytes before "$$$", stray bytes and bad headers change nothing.
TEST_F(NetModuleModelTest, StoresRecordsBetweenEraseAndClose) {
    model_.Enter(kT0, true);
    EXPECT_TRUE(Feed(Text("\r"), kT0).sent.bytes.empty()) << "before \"$$$\"";
    Ready();
    TimePoint t = kT0 + milliseconds(100);
    EXPECT_EQ(Feed(Text("\r"), t).sent.bytes, kPrompt);
    EXPECT_EQ(Feed(Text("\r"), t).sent.bytes, kPrompt) << "every CR is answered";

    const Bytes erase = EraseBlock("E 4,5,6,7,8,9,10,11,12,13,14,15,18,19,20,21\r");
    const Fed e = Feed(erase, t);
    EXPECT_EQ(e.sent.bytes, kPrompt);
    EXPECT_EQ(e.sent.ready[0], t + milliseconds(40)) << "after the erase time";
    EXPECT_EQ(model_.LastErase(), std::string(erase.begin(), erase.end()));

    Bytes image(3001);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::string tag = std::string(nimbra::sim::kNetVersionMarker) + "3.14";
    std::memcpy(image.data() + 700, tag.c_str(), tag.size() + 1);
    for (std::size_t off = 0; off < image.size(); off += 2048) {
        const Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(off),
                          image.begin() + static_cast<std::ptrdiff_t>(std::min(off + 2048, image.size())));
        const Fed r = Feed(Record(0x10000000 + static_cast<std::uint32_t>(off), chunk), t);
        EXPECT_EQ(r.sent.bytes, kPrompt) << off;
        EXPECT_EQ(r.sent.ready[0], t + milliseconds(5));
    }
    // Stray bytes between commands, a bad header, a zero byte: no prompt, nothing stored.
    EXPECT_TRUE(Feed({0, 'x', 'D', ' ', 'z', ':', 0}, t).sent.bytes.empty());
    EXPECT_TRUE(Noted("malformed record header"));
    EXPECT_EQ(Feed(Record(0x100F0000, Bytes(100, 0x77)), t).sent.bytes, kPrompt);

    EXPECT_TRUE(std::equal(image.begin(), image.end() - 1, model_.Read(0x10000000, 3000).begin()));
    EXPECT_EQ(model_.Read(0x10000000 + 3000, 1), Bytes{0xFF}) << "the odd trailing byte is not stored";
    EXPECT_EQ(model_.Read(0x100F0000, 100), Bytes(100, 0x77));
    EXPECT_EQ(model_.Records(), (std::vector<std::pair<std::uint32_t, std::size_t>>{
                                    {0x10000000, 2048}, {0x10000800, 952}, {0x100F0000, 100}}));
    EXPECT_EQ(model_.FirmwareVersion(), "3.14");

    const Fed close = Feed({'S', '\r'}, t);
    EXPECT_TRUE(close.leave);
    EXPECT_TRUE(close.sent.bytes.empty()) << "no prompt after the closing command";
}

// The erase command clears the areas its block numbers name: 0..15 the firmware,
// 16 and up the web content.
TEST_F(NetModuleModelTest, EraseClearsTheAreasItNames) {
    const struct {
        const char* command;
        bool firmwareKept, webKept;
    } cases[] = {
        {"E 4,5,6\r", false, true},
        {"E 18,19,20,21\r", true, false},
        {"E 4,5,18\r", false, false},
        {"E \r", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        NetModuleModel m(faults_, notes_, timing_);
        m.Enter(kT0, true);
        m.OnTime(kT0 + milliseconds(20), true);
        for (const Bytes& r : {Record(0x10000000, Bytes(4, 1)), Record(0x100F0000, Bytes(4, 2))})
            for (std::uint8_t b : r) m.Receive(b, kT0);
        for (std::uint8_t b : EraseBlock(c.command)) m.Receive(b, kT0);
        EXPECT_EQ(m.Read(0x10000000, 1) == Bytes{1}, c.firmwareKept);
        EXPECT_EQ(m.Read(0x100F0000, 1) == Bytes{2}, c.webKept);
        EXPECT_TRUE(m.Records().empty()) << "the record list starts afresh";
    }
}

// A record that stops arriving is dropped after a second, except while the line is stalled.
TEST_F(NetModuleModelTest, DropsARecordCutShortUnlessTheLineIsStalled) {
    Ready();
    Feed(Record(0x10000000, Bytes(8, 3)), kT0);
    Feed(Text("D 10000000,4:") + Bytes(3, 4), kT0);  // 3 of the 8 bytes that the count (in halves) asks for
    EXPECT_EQ(model_.Deadline(false), kNever) << "suspended while the line is stalled";
    EXPECT_EQ(model_.Deadline(true), kT0 + milliseconds(1000));
    model_.OnTime(kT0 + milliseconds(2000), false);
    model_.Resume(kT0 + milliseconds(2000));
    EXPECT_EQ(model_.Deadline(true), kT0 + milliseconds(3000)) << "the time-out starts afresh";
    model_.OnTime(kT0 + milliseconds(3000), true);
    EXPECT_TRUE(Noted("incomplete record dropped: 3 of 8 data bytes"));
    EXPECT_EQ(Feed(Text("\r"), kT0 + milliseconds(3000)).sent.bytes, kPrompt);
    EXPECT_EQ(model_.Records().size(), 1u);
}

// Prompt and line faults: a withheld prompt, pokes left unanswered, a stall at a record.
TEST_F(NetModuleModelTest, PromptAndStallFaults) {
    const struct {
        const char* fault;
        Bytes prompts;  // for: CR, CR, erase, record 0, CR, record 1, CR
        bool stall;
    } cases[] = {
        {"no-prompt:at=first", Text(">>>>>"), false},  // the first CR and the pokes until the next command
        {"no-prompt:at=erase", Text(">>>>>>"), false},
        {"no-prompt:record=1,pokes=1", Text(">>>>>"), false},
        {"line-stall:record=1", Text(">>>>>>>"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        faults_.clear();
        AddFault(c.fault);
        Ready();
        Fed all;
        for (const Bytes& b : {Text("\r"), Text("\r"), EraseBlock("E 4\r"), Record(0x10000000, Bytes(4, 1)), Text("\r"),
                               Record(0x10000004, Bytes(4, 2)), Text("\r")}) {
            const Fed f = Feed(b, kT0);
            all.sent.Add(f.sent);
            all.stall |= f.stall;
        }
        EXPECT_EQ(all.sent.bytes, c.prompts);
        EXPECT_EQ(all.stall, c.stall);
    }
}

}  // namespace
