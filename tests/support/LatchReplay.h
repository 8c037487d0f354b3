// The bridge's latch of a simulated logger as its transcript tells it, so that a
// test reads the lines the product drove from the wire's record, not from the
// simulator's state.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace nimbra::testsupport {

// The boot-mode line (latch bit 1) as the last accepted latch write that touched it
// left it; low before any write.
inline bool BootModeLineHigh(const std::vector<std::string>& transcript) {
    bool high = false;
    for (const std::string& line : transcript) {
        const auto at = line.find("gpio latch mask=");
        if (at == std::string::npos || line.find("refused") != std::string::npos) continue;
        unsigned mask = 0, value = 0;
        if (std::sscanf(line.c_str() + at, "gpio latch mask=%x value=%x", &mask, &value) != 2) continue;
        if (mask & 2) high = (value & 2) != 0;
    }
    return high;
}

}  // namespace nimbra::testsupport
