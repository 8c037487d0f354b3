// The virtual bus's side of the device services that is the same on every OS.
#pragma once

#include "platform/Devices.h"

#include <cstdint>
#include <string>

namespace nimbra::platform {

// One write of the bridge latch of bus port `com`: the 4-byte request (mask, latch,
// little-endian) on its latch entry and the one-byte answer (0 = done).
BridgeResult BusLatchExchange(const std::string& dir, int com, std::uint16_t mask, std::uint16_t latch);

}  // namespace nimbra::platform
