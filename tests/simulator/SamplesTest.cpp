/*
 * Checks the sample files the simulator writes. Two runs with the same options must give
 * byte-identical files. The Intel HEX firmware is parsed strictly into a flash-sized image, which
 * gives record counts, the extent of the data and the version tag. The second test damages fresh
 * copies of that parsed image, one per table case, and compares each verdict of CheckFirmwareImage
 * with the expected state.
 */
#include <fstream>
#include <functional>
#include <sstream>

#include "SimTestUtil.h"

namespace {

using simtest::Bytes;

// Binary mode keeps the CR bytes and NULs intact for the byte-exact comparisons below.
std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Hex {
    // Starts as erased flash; data records overwrite parts of it, so any gap between records stays
    // 0xFF.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(nimbra::sim::kFlashSize, 0xFF);
    // ela counts type-4 records, rec16 and rec32 count data records of exactly 16 and 32 bytes,
    // and end is one past the last byte of the last data record read, which is not necessarily the
    // highest address.
    std::size_t dataBytes = 0, ela = 0, rec16 = 0, rec32 = 0, end = 0;
    bool ok = true;
};

// A strict reader: every line a record with a good checksum, CRLF ends.
Hex ParseHex(const std::string& text) {
    Hex h;
    std::istringstream in(text);
    std::string line;
    std::uint32_t base = 0;
    while (std::getline(in, line)) {
        // getline drops only the '\n', so a CRLF line must still end in '\r'. The comma operator
        // marks the failure and returns the partial result in one statement.
        if (line.empty() || line.back() != '\r' || line[0] != ':') return h.ok = false, h;
        line.pop_back();
        std::vector<std::uint8_t> b;
        // Decodes the hex pairs after ':'; a trailing odd character is never paired and so is
        // ignored.
        for (std::size_t i = 1; i + 1 < line.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        unsigned sum = 0;
        for (auto x : b) sum += x;
        // All bytes, checksum included, must sum to 0 mod 256. The length byte plus 5 (length, two
        // address bytes, type, checksum) must equal the decoded count; for example, a 16-byte
        // record decodes to 21 bytes.
        if ((sum & 0xFF) != 0 || b.size() != b[0] + 5u) return h.ok = false, h;
        const std::uint32_t addr = (b[1] << 8) | b[2];
        if (b[3] == 4) {
            // Type 4 supplies the upper 16 address bits; data bytes 00 01 give base 0x10000.
            base = ((b[4] << 8) | b[5]) << 16;
            h.ela++;
        } else if (b[3] == 0) {
            // at() throws if a record lands past kFlashSize, which fails the test instead of
            // writing out of bounds.
            for (std::size_t i = 0; i < b[0]; ++i) h.image.at(base + addr + i) = b[4 + i];
            h.dataBytes += b[0];
            (b[0] == 16 ? h.rec16 : h.rec32) += b[0] == 16 || b[0] == 32;
            h.end = base + addr + b[0];
        } else if (b[3] != 1) {
            return h.ok = false, h;
        }
    }
    return h;
}

TEST(Samples, AreDeterministicAndCarryTheirTags) {
    nimbra::testsupport::TempDir tmp("nsim");
    ASSERT_FALSE(tmp.path().empty());
    const std::string a = tmp / "a", b = tmp / "b", full = tmp / "full";
    nimbra::sim::SampleOptions o;
    o.firmVersion = "9.87";
    ASSERT_EQ(nimbra::sim::WriteSamples(a, o), 0);
    ASSERT_EQ(nimbra::sim::WriteSamples(b, o), 0);
    for (const char* f : {"Nimbra.hex", "Nimbra_809.imf", "Nimbra_810.imf", "Nimbra.img", "UpDateMng.txt"})
        EXPECT_EQ(ReadFile(a + "/" + f), ReadFile(b + "/" + f)) << f;

    Hex h = ParseHex(ReadFile(a + "/Nimbra.hex"));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.dataBytes, o.firmBytes);
    EXPECT_GE(h.ela, 2u) << "data above 64 KiB needs extended linear address records";
    EXPECT_GT(h.rec16, 0u);
    EXPECT_GT(h.rec32, 0u);
    const std::string tag = std::string(nimbra::sim::kFirmVersionMarker) + "9.87";
    const std::string img(h.image.begin(), h.image.end());
    EXPECT_NE(img.find(tag + '\0'), std::string::npos);
    int blank = 0;
    // Integer division counts only whole 2048-byte blocks below end; a partly filled last block is
    // never examined.
    for (std::size_t blk = 0; blk < h.end / 2048; ++blk)
        blank += std::all_of(h.image.begin() + blk * 2048, h.image.begin() + (blk + 1) * 2048, [](auto c) { return c == 0xFF; });
    EXPECT_GT(blank, 0) << "0xFF gaps leave blank blocks";

    for (const char* f : {"/Nimbra_809.imf", "/Nimbra_810.imf"}) {
        const std::string imf = ReadFile(a + f);
        ASSERT_EQ(imf.size(), o.imfBytes);
        std::uint32_t load = 0;
        // The load address is stored little-endian at byte offset 80.
        for (int i = 0; i < 4; ++i) load |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(imf[80 + i])) << (8 * i);
        EXPECT_EQ(load, o.imfLoadAddress);
        EXPECT_NE(imf.find(std::string(nimbra::sim::kNetVersionMarker) + o.netVersion + '\0'), std::string::npos);
    }
    EXPECT_NE(ReadFile(a + "/Nimbra_809.imf"), ReadFile(a + "/Nimbra_810.imf"));
    EXPECT_NE(ReadFile(a + "/Nimbra.img").find(std::string(nimbra::sim::kWebVersionMarker) + o.webVersion + '\0'), std::string::npos);
    EXPECT_EQ(ReadFile(a + "/UpDateMng.txt"), "#T#:1.31\r\n#F#:9.87\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n");

    o.fullFlash = true;
    ASSERT_EQ(nimbra::sim::WriteSamples(full, o), 0);
    Hex f = ParseHex(ReadFile(full + "/Nimbra.hex"));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.dataBytes, nimbra::sim::kFlashSize);
    EXPECT_EQ(f.end, nimbra::sim::kFlashSize);
    EXPECT_EQ(f.ela, 8u);
}

// The integrity record tells a complete image from the flash that an interrupted or
// damaged write leaves; an image without a record cannot be checked and starts.
TEST(Samples, FirmwareImageCheck) {
    using nimbra::sim::ImageState;
    nimbra::testsupport::TempDir tmp("nsim");
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_EQ(nimbra::sim::WriteSamples(tmp.path(), {}), 0);
    // Default options; every case below derives from this one image.
    Hex h = ParseHex(ReadFile(tmp / "Nimbra.hex"));
    ASSERT_TRUE(h.ok);
    const Bytes complete = h.image;  // the flash after a whole update
    Bytes unsealed = complete;
    // Erasing the integrity record leaves an image that has no record.
    std::fill_n(unsealed.begin() + nimbra::sim::kImageRecordOffset, nimbra::sim::kImageRecordSize, 0xFF);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        ImageState state;
    };
    const std::vector<Case> cases = {
        {"complete", [](Bytes&) {}, ImageState::Complete},
        {"blank", [](Bytes& f) { std::fill(f.begin(), f.end(), 0xFF); }, ImageState::Blank},
        {"cut after block 0", [](Bytes& f) { std::fill(f.begin() + 2048, f.end(), 0xFF); }, ImageState::Incomplete},
        {"last block missing",
         [&](Bytes& f) { std::fill(f.begin() + static_cast<std::ptrdiff_t>((h.end - 1) / 2048 * 2048), f.end(), 0xFF); },
         ImageState::Incomplete},
        {"one byte changed", [&](Bytes& f) { f[h.end - 1] ^= 0x01; }, ImageState::Incomplete},
        {"record damaged", [](Bytes& f) { f[nimbra::sim::kImageRecordOffset + 12] ^= 0x01; }, ImageState::Incomplete},
        {"without record", [&](Bytes& f) { f = unsealed; }, ImageState::Unsealed},
        {"bytes past the image", [&](Bytes& f) { f[h.end + 10] = 0; }, ImageState::Complete},
    };
    for (const Case& c : cases) {
        // Each case damages its own fresh copy, so damage never carries over to the next case.
        Bytes flash = complete;
        c.damage(flash);
        std::string why;
        EXPECT_EQ(nimbra::sim::CheckFirmwareImage(flash, &why), c.state) << c.name << ": " << why;
        // Every verdict, including Complete, must come with a reason.
        EXPECT_FALSE(why.empty()) << c.name;
    }
    EXPECT_EQ(nimbra::sim::CheckFirmwareImage(nimbra::sim::InitialFlash({})), ImageState::Complete);
}

}  // namespace
