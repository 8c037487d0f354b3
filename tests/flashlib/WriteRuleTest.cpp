// The library's write over a line whose output queue drains as scripted: how long
// it waits (the queue room up to the first zero byte), that the thread's pump runs
// while it waits, and that a queue that never drains does not hold it.
#include "flashlib/Line.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using nimbra::flash::Line;
using nimbra::flash::WriteComPort;
using Bytes = std::vector<unsigned char>;

namespace {

// A line whose queue reads the scripted fills one after the other (the last one for
// ever), each read one round of the wait. It records how full the queue was when
// the write came. Its write time-out ends the wait however many rounds are left:
// where the rounds themselves are counted it is long, so that a busy machine
// pausing the test does not end the wait early.
class ScriptedQueue : public Line {
public:
    explicit ScriptedQueue(std::deque<long long> fills, int writeTimeoutMs = 50)
        : fills_(std::move(fills)), writeTimeoutMs_(writeTimeoutMs) {}
    int Write(const void*, int n) override {
        writtenAt = current_;
        ++writes;
        return n;
    }
    int Read(int, void*, int, int) override { return 0; }
    void Purge(nimbra::platform::Queue) override {}
    int Latch(unsigned short, unsigned short) override { return 0; }
    long long QueuedOutput() const override {
        current_ = fills_.front();
        if (fills_.size() > 1) fills_.pop_front();
        return current_;
    }
    int ByteMicros() const override { return 87; }  // 115200 baud
    int WriteTimeoutMs() const override { return writeTimeoutMs_; }

    long long writtenAt = -99;
    int writes = 0;

private:
    mutable std::deque<long long> fills_;
    mutable long long current_ = -99;
    int writeTimeoutMs_;
};

TEST(WriteRule, WaitsForRoomUpToTheFirstZeroByteRunningThePump) {
    struct Case {
        const char* name;
        Bytes data;
        std::deque<long long> fills;
        long long writtenAt;  // the fill the write came at
        int pumps;
    };
    const Case cases[] = {
        // The reset command: two bytes behind its zero byte may still be queued.
        {"frame holding a zero byte", {0x01, 0x01, 0x00, 0xFF, 0x03}, {9, 4, 3, 0}, 3, 3},
        {"no zero byte: an empty queue", {0x01, 0x02, 0x03}, {5, 2, 1, 0}, 0, 4},
        {"a single zero byte: one byte may stay queued", {0x00}, {3, 2, 1, 0}, 1, 3},
        {"queue cannot be asked: written at once", {0x01, 0x02}, {-1}, -1, 1},
        {"empty queue: written at once", {0x01, 0x00}, {0}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedQueue line(c.fills, 10000);
        int pumps = 0;
        nimbra::platform::SetThreadMessagePump([](void* p) { ++*static_cast<int*>(p); }, &pumps);
        EXPECT_EQ(WriteComPort(line, c.data.data(), static_cast<int>(c.data.size())), static_cast<int>(c.data.size()));
        nimbra::platform::SetThreadMessagePump(nullptr, nullptr);
        EXPECT_EQ(line.writes, 1);
        EXPECT_EQ(line.writtenAt, c.writtenAt);
        EXPECT_EQ(pumps, c.pumps);
    }
}

// A stalled line (flow control, a full driver queue) keeps its queue full: after the
// write time-out the write itself is made, and its own time-out decides.
TEST(WriteRule, AQueueThatNeverDrainsHoldsTheWriteOnlyForTheWriteTimeOut) {
    ScriptedQueue line({700});
    int pumps = 0;
    nimbra::platform::SetThreadMessagePump([](void* p) { ++*static_cast<int*>(p); }, &pumps);
    const unsigned char data[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(WriteComPort(line, data, 3), 3);
    nimbra::platform::SetThreadMessagePump(nullptr, nullptr);
    EXPECT_EQ(line.writtenAt, 700);
    // The pump ran on while it waited, not only once before.
    EXPECT_GE(pumps, 2);
}

}  // namespace
