#include "simulator/LinePacer.h"
#include "ModelTestUtil.h"

using namespace modeltest;
using nimbra::sim::kNever;
using nimbra::sim::LinePacer;
using nimbra::sim::Send;

namespace {

constexpr double kBt = 11.0 / 115200;  // one byte at 115200 8N2

// n byte times, as the line adds them up: one byte after another.
std::chrono::nanoseconds ByteTimes(int n) {
    return n * std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kBt));
}

Bytes TakeDue(LinePacer& line, TimePoint now) {
    std::uint8_t buf[64];
    const std::size_t n = line.Due(now, buf, sizeof buf);
    line.Sent(n);
    return Bytes(buf, buf + n);
}

// Paced, each byte leaves one byte time after the one before it; an answer queues
// behind the echo. Fast, bytes leave when they are ready.
TEST(LinePacerTest, BytesLeaveAtTheLinesSpeedOrWhenReady) {
    for (bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "fast");
        LinePacer line(paced, kT0);
        EXPECT_EQ(line.NextDue(), kNever);
        line.Queue(Send{{'e'}, kT0, kBt, true});                                 // the echo
        line.Queue(Send{{'a', 'b', 'c'}, kT0 + milliseconds(1), kBt, false});  // an answer after 1 ms
        const TimePoint echoDue = paced ? kT0 + ByteTimes(1) : kT0;
        const TimePoint lastDue = paced ? kT0 + milliseconds(1) + ByteTimes(3) : kT0 + milliseconds(1);
        EXPECT_EQ(line.NextDue(), echoDue);
        EXPECT_EQ(TakeDue(line, echoDue - std::chrono::nanoseconds(1)), Bytes{});
        EXPECT_EQ(TakeDue(line, echoDue), Bytes{'e'});
        EXPECT_EQ(TakeDue(line, lastDue - std::chrono::microseconds(1)), paced ? (Bytes{'a', 'b'}) : Bytes{});
        EXPECT_EQ(TakeDue(line, lastDue), paced ? Bytes{'c'} : (Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(line.NextDue(), kNever);
        line.Queue(Send{{'z'}, kT0, kBt, false});  // ready long ago: still behind the bytes before it
        EXPECT_EQ(line.NextDue(), paced ? lastDue + ByteTimes(1) : lastDue);
        EXPECT_EQ(TakeDue(line, lastDue + ByteTimes(1)), Bytes{'z'});

        // A new mode's first byte does not wait behind the time the old queue ran to.
        line.Queue(Send{{'x'}, kT0 + std::chrono::seconds(5), kBt, false});
        line.Clear();
        line.Resume(kT0 + milliseconds(2));
        line.Queue(Send{{'y'}, kT0 + milliseconds(2), kBt, false});
        EXPECT_EQ(line.NextDue(), paced ? kT0 + milliseconds(2) + ByteTimes(1) : kT0 + milliseconds(2));
    }
}

// The stated lower bound: every protocol byte's time, the device's own bytes, one
// echo byte per burst, and the device's processing.
TEST(LinePacerTest, StatsCountBurstsAndArrivals) {
    LinePacer line(true, kT0);
    // Three bytes read at once: one burst, arriving one byte time after another.
    for (int i = 0; i < 3; ++i) {
        const LinePacer::Arrival a = line.Receive(kT0, kBt);
        EXPECT_EQ(a.newBurst, i == 0) << i;
        EXPECT_EQ(a.at, kT0 + ByteTimes(i + 1)) << i;
        line.CountTaken(kBt, a.newBurst);
    }
    // The device answers with 5 bytes: the next byte from the product opens a new burst.
    line.Queue(Send{{1, 2, 3, 4, 5}, kT0, kBt, false});
    line.Queue(Send{{9}, kT0, kBt, true});  // an echo costs the device nothing
    EXPECT_TRUE(line.Receive(kT0, kBt).newBurst);
    line.CountTaken(kBt, false);
    // After the line has been idle, a byte opens a burst too.
    EXPECT_TRUE(line.Receive(kT0 + std::chrono::seconds(1), kBt).newBurst);
    line.AddProcessing(15);
    line.AddProcessing(5);

    const nimbra::sim::Stats s = line.GetStats();
    EXPECT_EQ(s.bytesToDevice, 5u);
    EXPECT_EQ(s.bytesFromDevice, 6u);
    EXPECT_NEAR(s.lineSeconds, (3 + 1 + 5 + 1) * kBt, 1e-12);
    EXPECT_DOUBLE_EQ(s.processingSeconds, 0.020);
    EXPECT_NEAR(s.lastArrivalSeconds, 1 + kBt, 1e-9);

    line.ResetStats(kT0 + std::chrono::seconds(2));
    const nimbra::sim::Stats r = line.GetStats();
    EXPECT_EQ(r.bytesToDevice, 0u);
    EXPECT_EQ(r.processingSeconds, 0);
    EXPECT_EQ(r.lastArrivalSeconds, 0) << "nothing has arrived since";
    EXPECT_TRUE(line.Receive(kT0 + std::chrono::seconds(2), kBt).newBurst) << "a reset starts a burst";
}

}  // namespace
