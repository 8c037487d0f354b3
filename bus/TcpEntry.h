// The TCP-loopback form of the virtual bus's socket entries (a bridge's GPIO latch
// `COMn.gpio`, a logger's command link `link-PPPP-S`): the simulator serves each
// also on 127.0.0.1 and names the port in the file `<entry>.tcp` beside it, holding
// `127.0.0.1:PORT` and a line end. The bytes on the connection are those of the
// Unix socket. Programs for Windows use this form: Wine has no Unix sockets.
// Layout in simulator/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nimbra::bus {

// `<entryPath>.tcp`.
std::string TcpAddressPath(const std::string& entryPath);

// The file's content for `port`.
std::string LoopbackAddressText(std::uint16_t port);

// The port of an address text; nullopt unless it reads exactly `127.0.0.1:PORT`
// (PORT 1..65535 in decimal, one line end allowed): an entry never sends a client
// to another host.
std::optional<std::uint16_t> ParseLoopbackAddress(const std::string& text);

// The port that the `.tcp` file of `entryPath` names; nullopt when the file is
// missing or its content is not a loopback address.
std::optional<std::uint16_t> ReadLoopbackPort(const std::string& entryPath);

}  // namespace nimbra::bus
