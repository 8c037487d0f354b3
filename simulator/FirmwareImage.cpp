// The integrity record of main-firmware images, and the check the simulated logger
// makes before its normal firmware starts (README.md, "Firmware image").
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "simulator/Simulator.h"

namespace nimbra::sim {

namespace {

// The record's first four bytes; without them the flash counts as unsealed.
constexpr std::uint8_t kRecordMagic[4] = {'N', 'I', 'M', 'G'};

std::uint32_t Le32(const std::uint8_t* p) {
    // The top byte is widened to 32 bits before its shift by 24, so the shift cannot reach the
    // sign bit of int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// CRC-32 (IEEE 802.3, reflected, as zlib) of `bytes`, the record's own place read as 0xFF.
std::uint32_t ImageCrc(const std::uint8_t* bytes, std::size_t length) {
    // Byte-at-a-time table for the reflected polynomial, built on first use.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        // The record's bytes are read as 0xFF, so the CRC does not depend on what the record holds
        // and can be stored inside it.
        const bool inRecord = i >= kImageRecordOffset && i < kImageRecordOffset + kImageRecordSize;
        crc = table[(crc ^ (inRecord ? 0xFFu : bytes[i])) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace

bool SealFirmwareImage(std::vector<std::uint8_t>& image) {
    // Refuses an image that ends before the record does or that exceeds the flash.
    if (image.size() < kImageRecordOffset + kImageRecordSize || image.size() > kFlashSize) return false;
    std::uint8_t* r = image.data() + kImageRecordOffset;
    // Layout: magic, then length, CRC and the length's complement, each 32-bit little-endian. A
    // 4096-byte image stores 0x00001000 and 0xFFFFEFFF.
    std::memcpy(r, kRecordMagic, 4);
    const auto length = static_cast<std::uint32_t>(image.size());
    PutLe32(r + 4, length);
    PutLe32(r + 8, ImageCrc(image.data(), image.size()));
    PutLe32(r + 12, ~length);
    return true;
}

ImageState CheckFirmwareImage(const std::vector<std::uint8_t>& flash, std::string* why) {
    auto say = [why](const std::string& text) {
        if (why) *why = text;
    };
    // Only the first 2048 bytes decide blankness. An empty flash gives an empty range, which
    // all_of accepts, so it is Blank.
    const std::size_t block0 = std::min<std::size_t>(flash.size(), 2048);
    if (std::all_of(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(block0),
                    [](std::uint8_t b) { return b == 0xFF; })) {
        say("the flash is blank at its start (block 0)");
        return ImageState::Blank;
    }
    if (flash.size() < kImageRecordOffset + kImageRecordSize ||
        !std::equal(kRecordMagic, kRecordMagic + 4, flash.begin() + kImageRecordOffset)) {
        say("no integrity record: taken as complete");
        return ImageState::Unsealed;
    }
    const std::uint8_t* r = flash.data() + kImageRecordOffset;
    const std::uint32_t length = Le32(r + 4), want = Le32(r + 8);
    char text[160];
    // The complemented copy catches a damaged length before it bounds the CRC. The length must
    // also cover the record and fit the flash.
    if (Le32(r + 12) != ~length || length < kImageRecordOffset + kImageRecordSize || length > flash.size()) {
        say("the integrity record in block 0 is damaged");
        return ImageState::Incomplete;
    }
    // Bytes past `length` are not checked.
    const std::uint32_t got = ImageCrc(flash.data(), length);
    if (got != want) {
        std::snprintf(text, sizeof text,
                      "image incomplete or damaged: CRC-32 of its %u bytes is %08X, its integrity record says %08X",
                      length, got, want);
        say(text);
        return ImageState::Incomplete;
    }
    std::snprintf(text, sizeof text, "image complete (%u bytes, CRC-32 %08X)", length, got);
    say(text);
    return ImageState::Complete;
}

}  // namespace nimbra::sim
