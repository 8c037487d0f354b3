/*
 * Encodes an RGB picture as a PNG file by hand. WritePng Sub-filters each row, then Deflate packs
 * the filtered bytes into one fixed-Huffman block of literals and distance-1 run matches, written
 * through BitWriter and wrapped in a zlib header and Adler-32 trailer. Chunk frames the IHDR, IDAT
 * and IEND chunks with their lengths and CRC-32s.
 */
#include "PngWriter.h"

#include <cstdio>

namespace nimbra::test {

namespace {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // The mask 0u - (crc & 1u) is all ones only when the low bit is set, so the reflected
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class BitWriter {
public:
    std::vector<std::uint8_t> bytes;
    // Extra bits and block headers go least significant bit first.
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) Put((value >> i) & 1u);
    }
    // Huffman codes go most significant bit first.
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Put((code >> i) & 1u);
    }
    void Flush() {
        if (used_) bytes.push_back(current_);
        current_ = 0;
        used_ = 0;
    }

private:
    void Put(std::uint32_t bit) {
        // Bits fill each byte from its least significant end, which is why Code feeds a Huffman
        // code's top bit first.
        current_ = static_cast<std::uint8_t>(current_ | (bit << used_));
        if (++used_ == 8) Flush();
    }
    std::uint8_t current_ = 0;
    int used_ = 0;
};

void Literal(BitWriter& w, int value) {
    // Fixed code lengths: for example 'A' (65) becomes 0x71 in 8 bits, and the end symbol 256
    // becomes seven zero bits.
    if (value < 144) w.Code(0x30 + value, 8);
    else if (value < 256) w.Code(0x190 + value - 144, 9);
    else if (value < 280) w.Code(value - 256, 7);
    else w.Code(0xC0 + value - 280, 8);
}

// A match of `length` (3..258) at distance 1.
void RunMatch(BitWriter& w, int length) {
    static const int kBase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    // Finds the largest base not above the length: for 20, kBase[12] is 19, so symbol 269 follows
    // with 2 extra bits of value 1.
    int code = 28;
    while (kBase[code] > length) --code;
    Literal(w, 257 + code);
    w.Bits(static_cast<std::uint32_t>(length - kBase[code]), kExtra[code]);
    // Distance code 0 carries no extra bits, so each match copies the byte just before it.
    w.Code(0, 5);  // distance code 0: distance 1
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    BitWriter w;
    w.Bits(1, 1);  // the last block
    w.Bits(1, 2);  // fixed Huffman code
    std::size_t i = 0;
    while (i < data.size()) {
        // The literal goes first so that the following match has a byte to repeat.
        Literal(w, data[i]);
        std::size_t run = 0;
        while (i + 1 + run < data.size() && data[i + 1 + run] == data[i] && run < 258) ++run;
        if (run >= 3) {
            RunMatch(w, static_cast<int>(run));
            i += 1 + run;
        } else {
            // Runs shorter than 3 are too short for a match, so their bytes come out as literals.
            ++i;
        }
    }
    Literal(w, 256);
    w.Flush();

    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // The zlib header names deflate, and 0x7801 is a multiple of 31 as the header check requires.
    std::vector<std::uint8_t> out{0x78, 0x01};
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    const std::uint32_t adler = (b << 16) | a;
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(adler >> (8 * k)));
    return out;
}

void Chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int k = 3; k >= 0; --k) png.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    // The CRC covers the type and data but not the length, hence start is taken after it.
    const std::uint32_t crc = Crc32(png.data() + start, png.size() - start);
    for (int k = 3; k >= 0; --k) png.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
}

}  // namespace

bool WritePng(const std::wstring& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> raw;
    raw.reserve((stride + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = rgb.data() + stride * static_cast<std::size_t>(y);
        raw.push_back(1);  // "Sub": each byte minus the same colour of the pixel to its left
        // Subtraction wraps modulo 256; a flat row of grey 200 becomes 200,200,200 then zeros,
        // which Deflate turns into a run match.
        for (std::size_t x = 0; x < stride; ++x) raw.push_back(static_cast<std::uint8_t>(row[x] - (x >= 3 ? row[x - 3] : 0)));
    }
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
        for (int k = 3; k >= 0; --k) header.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", Deflate(raw));
    Chunk(png, "IEND", {});

    std::FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // A failed close also counts as failure, since buffered bytes are written then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace nimbra::test
