// Finding the COM ports of the logger's USB bridge, and checking the bridge behind
// an open port.
#include "flashlib/FlashCore.h"

#include "maker/CP210xRuntime.h"
#include "platform/Devices.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace nimbra::flash {
namespace {

// Lowercase with four digits (0x2a7c gives "2a7c"), matching the lowercased identity that
// FindUsbComPorts compares.
std::string Hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// Exactly four hex digits.
bool ParseId(const std::string& text, std::uint16_t* out) {
    // The whole text must be consumed, so "12g4" fails. Four hex digits always fit in 16 bits.
    unsigned v = 0;
    auto [p, err] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (err != std::errc() || p != text.data() + text.size() || text.size() != 4) return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

// The identity is split at the first hyphen after lowercasing, so "2A7C-0D3B" gives vendor "2a7c"
// and product "0d3b". Parts of the wrong length are malformed, and non-hex parts mean nothing is
// known. `flags` is cleared first, so every failure leaves it all zero.
FindCode FindUsbComPorts(const std::string& identityText, std::uint8_t flags[256]) {
    std::memset(flags, 0, 256);
    std::string id = identityText;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto hyphen = id.find('-');
    if (hyphen == std::string::npos) return kFindMalformed;
    const std::string vendor = id.substr(0, hyphen), product = id.substr(hyphen + 1);
    if (vendor.size() != 4 || product.size() != 4) return kFindMalformed;
    std::uint16_t v = 0, p = 0;
    // No device carries such an identity.
    if (!ParseId(vendor, &v) || !ParseId(product, &p)) return kFindNothingKnown;
    bool known = false;
    for (int com : platform::UsbComPorts(v, p)) {
        flags[com - 1] = 1;
        known = true;
    }
    return known ? kFindOk : kFindNothingKnown;
}

// `table` is indexed by the COM number itself (own[n] for COMn, own[0] stays 0), unlike `flags`,
// which uses n - 1. Each flagged port is opened at 19200 baud and closed when `h` leaves scope.
// All 256 entries are copied, so the caller's table must hold 256 values.
int ComTable(std::uint16_t productId, std::uint16_t* table) {
    if (!table) return KORVATSARNUPDATE_NO_BRIDGE_KNOWN;  // nowhere to say anything
    const std::string identity = Hex4(kVendorId) + "-" + Hex4(productId);
    std::uint8_t flags[256];
    std::uint16_t own[256] = {};
    if (FindUsbComPorts(identity, flags) != kFindOk) return KORVATSARNUPDATE_NO_BRIDGE_KNOWN;
    int count = 0;
    for (int n = 1; n <= 255; ++n) {
        if (!flags[n - 1]) continue;
        platform::SerialSettings settings;
        settings.baud = 19200;
        platform::SerialPort h;
        if (h.Open(n, settings) == platform::kOpenOk) {
            own[n] = 1;
            ++count;
        }
    }
    std::memcpy(table, own, sizeof own);
    return count;
}

// The comparison is exact and case-sensitive. Every failure closes the port and appends to `*log`,
// while success leaves the port open.
int CheckBridgeIdentity(platform::SerialPort& port, const char* product, const char* serial, std::string* log,
                        std::string* found) {
    char text[128] = {};
    unsigned char length = 128;
    if (CP210xRT_GetDeviceProductString(CP210xRT_PortOf(port.NativeHandle()), text, &length, 1) != 0) {
        port.Close();
        *log += "GetDeviceProductString Error";
        return KORVATSARNUPDATE_PRODUCT_UNREADABLE;
    }
    char number[128] = {};
    length = 128;
    if (CP210xRT_GetDeviceSerialNumber(CP210xRT_PortOf(port.NativeHandle()), number, &length, 1) != 0) {
        port.Close();
        *log += "GetDeviceSerialNumber Error";
        return KORVATSARNUPDATE_SERIAL_UNREADABLE;
    }
    if (std::strcmp(product, text) != 0 || std::strcmp(serial, number) != 0) {
        // Only a mismatch reports both values the bridge gave.
        if (found) *found = std::string("product string \"") + text + "\", serial number \"" + number + "\"";
        port.Close();
        *log += "Invalid Device";
        return KORVATSARNUPDATE_WRONG_BRIDGE;
    }
    return KORVATSARNUPDATE_OK;
}

}  // namespace nimbra::flash
