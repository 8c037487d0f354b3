// The simulator's models without a pty: a clock that stands still unless a test moves
// it, a transcript on that clock, and what a model's output amounts to.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simulator/Faults.h"
#include "CommandFrame.h"
#include "LoaderFrame.h"
#include "simulator/ModelTypes.h"
#include "simulator/Transcript.h"

namespace modeltest {

using nimbra::sim::Bytes;
using nimbra::sim::TimePoint;
using std::chrono::milliseconds;

inline constexpr auto& Frame = nimbra::testsupport::LoaderFrame;
inline constexpr auto& CommandFrame = nimbra::testsupport::CommandFrame;

inline const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

inline Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

// A command-link request as it goes on the socket: LE32 length, then the frame.
inline Bytes LinkRequest(const Bytes& frame) {
    const auto n = static_cast<std::uint32_t>(frame.size());
    return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 24)} +
           frame;
}

// What one or more outputs of a model sent: the echo and the device's own bytes apart.
struct Sent {
    Bytes echo, bytes;
    std::vector<TimePoint> ready;       // of each send of the device's own
    std::vector<double> byteSeconds;    // likewise
    int processingMs = 0;

    void Add(const Sent& more) {
        echo += more.echo;
        bytes += more.bytes;
        ready.insert(ready.end(), more.ready.begin(), more.ready.end());
        byteSeconds.insert(byteSeconds.end(), more.byteSeconds.begin(), more.byteSeconds.end());
        processingMs += more.processingMs;
    }
    void Add(const nimbra::sim::Output& out) {
        processingMs += out.processingMs;
        for (const nimbra::sim::Send& s : out.sends) {
            Bytes& to = s.echo ? echo : bytes;
            to.insert(to.end(), s.bytes.begin(), s.bytes.end());
            if (!s.echo) {
                ready.push_back(s.ready);
                byteSeconds.push_back(s.byteSeconds);
            }
        }
    }
};

// Faults, a transcript and a clock that a test moves by hand.
class ModelFixture : public ::testing::Test {
protected:
    void AddFault(const std::string& text) {
        auto f = nimbra::sim::ParseFault(text);
        ASSERT_TRUE(f) << text;
        faults_.push_back(*f);
    }
    bool Noted(const std::string& what) const {
        const auto lines = notes_.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    }

    TimePoint now_ = kT0;
    nimbra::sim::FaultList faults_;
    nimbra::sim::Transcript notes_{kT0, [this] { return now_; }};
};

}  // namespace modeltest
