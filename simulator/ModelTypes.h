// What the simulator's models share. A model reads no clock, holds no descriptor and
// never waits: it is given bytes and the time they came, and gives bytes with the
// time they are due, and the next time it wants to be asked again (its deadline).
// The event loop owns the clock, the pty and the sockets.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace nimbra::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Bytes = std::vector<std::uint8_t>;

inline constexpr TimePoint kNever = TimePoint::max();

// Bytes from the device to the product: they leave from `ready` on, each taking
// `byteSeconds` on a paced line. An echo is the line's own and costs the device nothing.
struct Send {
    Bytes bytes;
    TimePoint ready;
    double byteSeconds = 0;
    bool echo = false;
};

// What a model gives back for what it was given.
struct Output {
    std::vector<Send> sends;
    int processingMs = 0;  // delays the device itself took (part of the line's lower bound)
};

inline TimePoint Later(TimePoint t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

inline TimePoint LaterMs(TimePoint t, int ms) { return t + std::chrono::milliseconds(ms); }

inline std::string HexBytes(const std::uint8_t* p, std::size_t n, std::size_t max = 24) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n && i < max; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    if (n > max) s += " ...";
    return s;
}

// The version text behind `marker` in `image`: up to 15 printable characters and a NUL.
inline std::string FindVersionTag(const std::uint8_t* image, std::size_t size, const char* marker) {
    const std::size_t m = std::strlen(marker);
    const std::uint8_t* end = image + size;
    const std::uint8_t* p = image;
    while (true) {
        p = std::search(p, end, marker, marker + m);
        if (p == end) return {};
        const std::uint8_t* q = p + m;
        std::string text;
        while (q < end && *q != 0 && *q >= 0x20 && *q < 0x7F && text.size() < 16) text.push_back(static_cast<char>(*q++));
        if (q < end && *q == 0 && !text.empty() && text.size() <= 15) return text;
        p += 1;
    }
}

}  // namespace nimbra::sim
