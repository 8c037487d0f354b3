// Command-link answers built independently of the product's own framing. No OS:
// the frame and parser tests use them on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::test {

// An answer laid out like a command frame: "T2", length, command name, items, checksum.
struct Item {
    std::string key;
    std::string value;
};
inline std::vector<std::uint8_t> MakeAnswer(const std::string& name, const std::vector<Item>& items) {
    std::string data = name;
    for (const auto& it : items) {
        data += it.key + "=";
        data.push_back(static_cast<char>(it.value.size() & 0xFF));
        data.push_back(static_cast<char>(it.value.size() >> 8));
        data += it.value;
    }
    std::vector<std::uint8_t> out = {0x54, 0x32, static_cast<std::uint8_t>(data.size() & 0xFF),
                                     static_cast<std::uint8_t>(data.size() >> 8)};
    unsigned sum = 0;
    for (char c : data) {
        out.push_back(static_cast<std::uint8_t>(c));
        sum += static_cast<std::uint8_t>(c);
    }
    out.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    out.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
    return out;
}

}  // namespace nimbra::test
