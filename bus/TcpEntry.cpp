/*
 * Builds and reads the small file that names a socket entry's loopback port. TcpAddressPath gives
 * the file's name and LoopbackAddressText its content. ReadLoopbackPort reads at most 32 bytes of
 * the file and hands them to ParseLoopbackAddress, which accepts only the exact host followed by a
 * decimal port.
 */
#include "bus/TcpEntry.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace nimbra::bus {

std::string TcpAddressPath(const std::string& entryPath) { return entryPath + ".tcp"; }

std::string LoopbackAddressText(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port) + "\n"; }

std::optional<std::uint16_t> ParseLoopbackAddress(const std::string& text) {
    static constexpr std::string_view kHost = "127.0.0.1:";
    std::string_view s(text);
    if (s.ends_with("\r\n")) s.remove_suffix(2);
    else if (s.ends_with('\n')) s.remove_suffix(1);
    if (!s.starts_with(kHost)) return std::nullopt;
    s.remove_prefix(kHost.size());
    unsigned port = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || port == 0 || port > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> ReadLoopbackPort(const std::string& entryPath) {
    std::ifstream in(TcpAddressPath(entryPath), std::ios::binary);
    if (!in) return std::nullopt;
    char buf[32];  // the longest valid content is 17 bytes
    in.read(buf, sizeof buf);
    return ParseLoopbackAddress(std::string(buf, static_cast<std::size_t>(in.gcount())));
}

}  // namespace nimbra::bus
