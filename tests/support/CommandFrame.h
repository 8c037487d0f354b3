// Command-link frames built independently of the product's own framing, so that
// tests that talk to the simulator check it rather than share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::testsupport {

// "T2", LE16 length of the data, the data, LE16 sum of the data's bytes.
inline std::vector<std::uint8_t> CommandFrame(const std::string& data) {
    std::vector<std::uint8_t> f{'T', '2', static_cast<std::uint8_t>(data.size()),
                                static_cast<std::uint8_t>(data.size() >> 8)};
    unsigned sum = 0;
    for (char c : data) {
        f.push_back(static_cast<std::uint8_t>(c));
        sum += static_cast<std::uint8_t>(c);
    }
    f.push_back(static_cast<std::uint8_t>(sum));
    f.push_back(static_cast<std::uint8_t>(sum >> 8));
    return f;
}

}  // namespace nimbra::testsupport
