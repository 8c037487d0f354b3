// The bridge runtime's three calls on the platform layer, which finds the bridge
// behind the port (virtual bus or real device).
#include "maker/CP210xRuntime.h"

#include "platform/Devices.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>

// The declarations must have the shape of the maker's runtime, or a program built
// against them calls the real DLL wrongly.
static_assert(std::is_same_v<decltype(&CP210xRT_WriteLatch), int(WINAPI*)(HANDLE, WORD, WORD)>);
static_assert(std::is_same_v<decltype(&CP210xRT_GetDeviceProductString), int(WINAPI*)(HANDLE, LPVOID, LPBYTE, BOOL)>);
static_assert(std::is_same_v<decltype(&CP210xRT_GetDeviceSerialNumber), int(WINAPI*)(HANDLE, LPVOID, LPBYTE, BOOL)>);
#endif

namespace {

namespace platform = nimbra::platform;

// Picks which identity string GetString copies out.
enum class Field { Product, Serial };

// IoFailed, and any value outside the four listed, end as CP210XRT_IO_FAILED.
int Code(platform::BridgeResult r) {
    switch (r) {
    case platform::BridgeResult::Ok: return CP210XRT_OK;
    case platform::BridgeResult::BadHandle: return CP210XRT_BAD_HANDLE;
    case platform::BridgeResult::NotFound: return CP210XRT_NOT_FOUND;
    case platform::BridgeResult::IoFailed: break;
    }
    return CP210XRT_IO_FAILED;
}

// UTF-8 to UTF-16 code units; malformed bytes become U+FFFD.
std::vector<char16_t> ToUtf16(const std::string& s) {
    std::vector<char16_t> u;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: below 0x80 one, 110xxxxx two, 1110xxxx three,
        // 11110xxx four. A continuation byte or anything higher gives 0, which fails below.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut off by the end of the text fails too.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // A bad sequence moves on by one byte only, so decoding picks up again at the next byte
        // and each bad byte gives one U+FFFD.
        if (!ok || cp > 0x10FFFF) {
            u.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving 0xD83D
        // then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            u.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            u.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return u;
}

// *lengthInOut carries the buffer's size in bytes in, and the string's byte count without its
// terminator out. A size of 0 is refused before the bridge is asked.
int GetString(CP210X_PORT handle, Field field, void* buffer, unsigned char* lengthInOut, int convertToAscii) {
    if (!buffer || !lengthInOut || *lengthInOut == 0) return CP210XRT_BAD_ARGUMENT;
    platform::BridgeIdentity id;
    if (int r = Code(platform::ReadBridgeIdentity(CP210xRT_NativeOf(handle), &id)); r != CP210XRT_OK) return r;
    const std::string& text = field == Field::Product ? id.productString : id.serial;
    const std::size_t capacity = *lengthInOut;
    if (convertToAscii) {
        // ASCII mode copies the stored bytes unchanged with their terminator: "0001" needs a
        // capacity of 5 and reports 4.
        if (text.size() + 1 > capacity) return CP210XRT_BUFFER_TOO_SMALL;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *lengthInOut = static_cast<unsigned char>(text.size());
        return CP210XRT_OK;
    }
    std::vector<char16_t> units = ToUtf16(text);
    const std::size_t bytes = units.size() * 2;
    // Two bytes per UTF-16 unit plus two for the terminator: four units need 10 bytes and report
    // 8. Since capacity is at most 255, the reported length always fits its byte.
    if (bytes + 2 > capacity) return CP210XRT_BUFFER_TOO_SMALL;
    auto* out = static_cast<unsigned char*>(buffer);
    units.push_back(0);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Low byte first, so the output is UTF-16LE.
        out[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    *lengthInOut = static_cast<unsigned char>(bytes);
    return CP210XRT_OK;
}

}  // namespace

extern "C" {

int CP210XRT_CALL CP210xRT_GetDeviceProductString(CP210X_PORT handle, void* buffer, unsigned char* lengthInOut,
                                                  int convertToAscii) {
    return GetString(handle, Field::Product, buffer, lengthInOut, convertToAscii);
}

int CP210XRT_CALL CP210xRT_GetDeviceSerialNumber(CP210X_PORT handle, void* buffer, unsigned char* lengthInOut,
                                                 int convertToAscii) {
    return GetString(handle, Field::Serial, buffer, lengthInOut, convertToAscii);
}

// A zero mask is refused here; otherwise mask and latch go to the platform unchanged.
int CP210XRT_CALL CP210xRT_WriteLatch(CP210X_PORT handle, unsigned short mask, unsigned short latch) {
    if (mask == 0) return CP210XRT_BAD_ARGUMENT;
    return Code(platform::WriteBridgeLatch(CP210xRT_NativeOf(handle), mask, latch));
}

}  // extern "C"
