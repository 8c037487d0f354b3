// Boot-loader frames on the wire, the frame check, the firmware file kinds and the
// Intel HEX conversion, on real files.
#include "flashlib/FlashCore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <vector>

namespace fs = std::filesystem;
using namespace nimbra::flash;
using nimbra::testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The buffer has one byte more than a frame of first, length, payload, sum and last. The 0xEE fill
// shows whether BuildFrame writes a 0 just past the frame. For payload {0x00} the frame is 5 bytes
// and byte 5 must be 0. The result is cut back to BuildFrame's returned length.
Bytes Frame(std::uint8_t first, std::uint8_t last, const Bytes& payload) {
    Bytes out(payload.size() + 5, 0xEE);
    const int n = BuildFrame(first, last, payload.data(), static_cast<int>(payload.size()), out.data());
    EXPECT_EQ(out[static_cast<std::size_t>(n)], 0) << "the byte after the frame must be 0";
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(Frames, WireBytesOfEveryFrameTheLibrarySends) {
    std::uint8_t block0[7], verify0[7], block5[7];
    // BlockCommand fills a 7-byte payload from a command and a block number. The frames built from
    // these payloads are compared byte for byte below.
    BlockCommand(0x40, 0, block0);
    BlockCommand(0x13, 0, verify0);
    BlockCommand(0x40, 5, block5);
    struct Case {
        const char* name;
        Bytes got, want;
    } cases[] = {
        {"reset", Frame(SOH, ETX, {0x00}), {0x01, 0x01, 0x00, 0xFF, 0x03}},
        {"baud rate", Frame(SOH, ETX, {0x9A, 0x00, 0x00, 0x0A, 0x01}), {0x01, 0x05, 0x9A, 0x00, 0x00, 0x0A, 0x01, 0x56, 0x03}},
        {"signature", Frame(SOH, ETX, {0xC0}), {0x01, 0x01, 0xC0, 0x3F, 0x03}},
        {"erase", Frame(SOH, ETX, {0x20}), {0x01, 0x01, 0x20, 0xDF, 0x03}},
        {"ack status", Frame(STX, ETX, {0x06}), {0x02, 0x01, 0x06, 0xF9, 0x03}},
        {"program block 0", Frame(SOH, ETX, Bytes(block0, block0 + 7)),
         {0x01, 0x07, 0x40, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xB3, 0x03}},
        {"verify block 0", Frame(SOH, ETX, Bytes(verify0, verify0 + 7)),
         {0x01, 0x07, 0x13, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xE0, 0x03}},
        {"program block 5", Frame(SOH, ETX, Bytes(block5, block5 + 7)),
         {0x01, 0x07, 0x40, 0x00, 0x28, 0x00, 0x00, 0x2F, 0xFF, 0x63, 0x03}},
    };
    // The case name is streamed into each failure message, because a loop of EXPECT_EQ has no
    // trace of its own.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // A 256-byte data frame carries LEN 0x00; the sum still covers all 256 bytes.
    Bytes data(256);
    // Payload bytes 0..255 give a sum that is known in advance.
    for (int i = 0; i < 256; ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes f = Frame(STX, ETB, data);
    // 256 payload bytes plus four framing bytes give 260. A length byte of 0 stands for 256, which
    // is how FakeBootLoader::Take reads it.
    ASSERT_EQ(f.size(), 260u);
    EXPECT_EQ(f[0], STX);
    EXPECT_EQ(f[1], 0x00);
    EXPECT_EQ(f[258], 0x80);  // 0 - 0 - (0+1+...+255) mod 256
    EXPECT_EQ(f[259], ETB);
}

// expected is the whole frame length. The cases pin these codes: 0 for a sound frame whatever its
// status byte, -1 for a wrong or missing start byte, -2 when the length byte disagrees with
// expected, -3 for a bad sum and -4 for a wrong end byte.
TEST(Frames, CheckFrameCodes) {
    struct Case {
        Bytes bytes;
        int expected, result;
    } cases[] = {
        {{0x02, 0x01, 0x06, 0xF9, 0x03}, 5, 0},
        {{0x02, 0x02, 0x06, 0x06, 0xF2, 0x03}, 6, 0},
        {{0x02, 0x01, 0x15, 0xEA, 0x03}, 5, 0},  // a valid refusal
        {{0x00, 0x00, 0x00, 0x00, 0x00}, 5, -1},  // silence: zero-filled buffer
        {{0x01, 0x01, 0x06, 0xF9, 0x03}, 5, -1},
        {{0x02, 0x02, 0x06, 0x06, 0xF2, 0x03}, 5, -2},
        {{0x02, 0x01, 0x06, 0xF8, 0x03}, 5, -3},
        {{0x02, 0x01, 0x06, 0xF9, 0x17}, 5, -4},  // ETB is not accepted at the end
    };
    for (const auto& c : cases) EXPECT_EQ(CheckFrame(c.bytes.data(), c.expected), c.result);
}

TEST(FirmwareFile, KindByTheLastThreeCharacters) {
    const std::pair<const char*, int> cases[] = {
        {"C/FIRMWARE.HEX", 0}, {"firmware.hex.bak", -1}, {"firmwarexhex", 0}, {"a.bin", 1},
        {"a.BiN", 1},          {"a.txt", -1},            {"ex", -1},          {"", -1},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(GetFirmwareFileKind(path), kind) << path;
    // The folder and stem are kept and the last three characters become lower-case bin.
    EXPECT_EQ(ImagePathFor("/x/FIRMWARE.HEX"), "/x/FIRMWARE.bin");
}

// One HEX record with its checksum; its byte count is the data's length unless given.
std::string Rec(unsigned type, unsigned address, const Bytes& data, int count = -1) {
    std::string s = ":";
    char buf[32];
    // The count parameter lets a record claim a length other than its data's, for the malformed
    // cases.
    const unsigned n = count < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(count);
    // The checksum covers the count, both address bytes, the type and every data byte.
    unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", n, address, type);
    s += buf;
    for (auto b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    // The final & 0xFF turns a sum of 0 into 00 rather than 100. Example: Rec(0, 0, {1, 2, 3})
    // sums to 9 and gives ":03000000010203F7".
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + buf;
}
std::string Data(unsigned address, const Bytes& data) { return Rec(0, address, data); }
// A type-04 record with the upper 16 address bits in big-endian order. The cases rely on
// Linear(0x1F) followed by data at 0xFFFF landing at 0x1FFFFF.
std::string Linear(unsigned upper) { return Rec(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}); }
// The end-of-file record: count 0, address 0, type 01.
const std::string kEof = ":00000001FF";

class HexConversion : public ::testing::Test {
protected:
    // An empty path means TempDir could not make its folder.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    std::string Write(const std::string& text, const std::string& name = "fw.hex") {
        const std::string path = dir_ + "/" + name;
        // The text is written in binary mode so that the CRLF and byte-order-mark cases reach the
        // converter exactly as written.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Bytes Image(const std::string& name = "fw.bin") {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        // A missing image reads as an empty vector.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    TempDir tmp_{"nhex"};
    const std::string dir_ = tmp_.path();
};

TEST_F(HexConversion, CasesAsOneTable) {
    const std::string eof = kEof + "\n";
    struct Case {
        const char* name;
        std::string text;
        int result;
        // Image sizes round up to a multiple of 2048. Example: the highest byte at 0x1000 ends the
        // data at 4097, and the image is 6144.
        std::size_t imageSize;                                // checked when result >= 0
        std::vector<std::pair<std::size_t, std::uint8_t>> at;  // image bytes to check
        std::string reason = "";                              // checked when result < 0
        // The flash size passed to the conversion. Only the 512 KiB cases set it below
        // kImageSpace.
        std::size_t flash = kImageSpace;
    };
    // On success the result is one past the highest byte written, whatever the record order.
    // Example: 16 bytes at 0xFFF8 end at 0x10008, and the image rounds up to 0x10800.
    const Case cases[] = {
        {"plain", Data(0, {1, 2, 3}) + "\n" + eof, 3, 2048, {{0, 1}, {2, 3}, {3, 0xFF}}},
        {"CRLF line ends, lower-case digits", "\r\n" + std::string(":0300100001020ae0") + "\r\n" + kEof + "\r\n", 0x13, 2048,
         {{0x10, 1}, {0x12, 0x0A}}},
        {"records after end of file still apply", eof + Data(0x10, {7}) + "\n", 0x11, 2048, {{0x10, 7}}},
        {"blank lines skipped", "\n\r\n" + Data(0, {9}) + "\n \t\n" + eof, 1, 2048, {{0, 9}}},
        {"a byte-order mark at the very start", "\xEF\xBB\xBF" + Data(0, {9}) + "\n" + eof, 1, 2048, {{0, 9}}},
        // One damaged start code would drop its record's data unseen: every line that
        // holds anything is a record.
        {"a comment line", "# made by hand\n" + Data(0, {9}) + "\n" + eof, kHexMalformed, 0, {},
         "fw.hex line 1: does not begin with ':', the start code of a record"},
        {"';' for the start code", Data(0, {9}) + "\n;" + Data(0x10, {1}).substr(1) + "\n" + eof, kHexMalformed, 0,
         {}, "fw.hex line 2: does not begin with ':', the start code of a record"},
        {"a blank before the start code", Data(0, {9}) + "\n " + Data(0x10, {1}) + "\n" + eof, kHexMalformed, 0, {},
         "fw.hex line 2: does not begin with ':', the start code of a record"},
        {"a byte-order mark before a later line", Data(0, {9}) + "\n\xEF\xBB\xBF" + Data(0x10, {1}) + "\n" + eof,
         kHexMalformed, 0, {}, "fw.hex line 2: does not begin with ':', the start code of a record"},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + Data(0, {9}) + "\n" + eof, kHexMalformed, 0, {}},
        // The other record types' lengths are checked as the data records' are.
        {"start linear record without its data", Data(0, {9}) + "\n:04000005F7\n" + eof, kHexMalformed, 0, {},
         "fw.hex line 2: byte count 4 runs past the end of the line"},
        {"start segment record without its data", Data(0, {9}) + "\n:04000003F9\n" + eof, kHexMalformed, 0, {}},
        {"end-of-file record with a count", Data(0, {9}) + "\n:05000001FA\n", kHexMalformed, 0, {},
         "fw.hex line 2: byte count 5 runs past the end of the line"},
        {"gap stays blank", Data(0, {1}) + "\n" + Data(0x1000, {2}) + "\n" + eof, 0x1001, 6144,
         {{0, 1}, {1, 0xFF}, {0xFFF, 0xFF}, {0x1000, 2}}},
        // The image ends behind the highest byte written, whatever the records' order.
        {"records in falling order", Data(0x1000, {5}) + "\n" + Data(0x10, {6}) + "\n" + eof, 0x1001, 6144,
         {{0x10, 6}, {0x1000, 5}}},
        {"empty data record after data", Data(0x1000, {5}) + "\n" + Data(0, {}) + "\n" + eof, 0x1001, 6144,
         {{0x1000, 5}}},
        {"end 4097 rounds to 6144", Data(0x1000, {1}) + "\n" + eof, 4097, 6144, {}},
        {"end 4096 stays 4096", Data(0xFFF, {1}) + "\n" + eof, 4096, 4096, {{0xFFF, 1}}},
        {"extended segment address", Rec(2, 0, {0x01, 0x00}) + "\n" + Data(0x10, {4}) + "\n" + eof, 0x1011, 6144,
         {{0x1010, 4}}},
        {"last byte at 0x1FFFFF", Linear(0x1F) + "\n" + Data(0xFFFF, {8}) + "\n" + eof, 0x200000, 0x200000,
         {{0x1FFFFF, 8}}},
        {"record across a 64 KiB boundary",
         Data(0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) + "\n" + eof, 0x10008, 0x10800,
         {{0xFFF7, 0xFF}, {0xFFF8, 1}, {0xFFFF, 8}, {0x10000, 9}, {0x10007, 16}, {0x10008, 0xFF}}},
        {"start records ignored", Rec(3, 0, {0, 0, 0, 0}) + "\n" + Rec(5, 0, {0, 0, 0, 0}) + "\n" + Data(0, {1}) + "\n" + eof,
         1, 2048, {}},
        {"last byte at the flash's end", Linear(0x7) + "\n" + Data(0xFFFF, {8}) + "\n" + eof, 0x80000, 0x80000,
         {{0x7FFFF, 8}}, "", 0x80000},
        {"bad checksum", "\n" + Data(0, {1}).substr(0, 11) + "00\n", -2, 0, {}, "fw.hex line 2: bad checksum"},
        {"reaching 0x200000", Linear(0x1F) + "\n" + Data(0xFFFF, {8, 9}) + "\n", -3, 0, {},
         "fw.hex line 2: data at 0x200000 lies outside the 2 MiB image"},
        {"segment record count", Rec(2, 0, {1}) + "\n", -4, 0, {},
         "fw.hex line 1: extended segment address record with byte count 1 (2 expected)"},
        {"start segment count", Rec(3, 0, {1, 2}) + "\n", -5, 0, {}},
        {"linear record count", Rec(4, 0, {1, 2, 3}) + "\n", -6, 0, {}},
        {"start linear count", Rec(5, 0, {1}) + "\n", -7, 0, {}},
        {"type above 05", Rec(6, 0, {}) + "\n", -8, 0, {}, "fw.hex line 1: unknown record type 06"},
        {"first bad record ends it", Rec(6, 0, {}) + "\n" + Data(0, {1}).substr(0, 9) + "\n", -8, 0, {}},
        // Mended: these used to read past the line or become an empty image.
        {"count beyond the line", ":10000000F0\n", kHexMalformed, 0, {},
         "fw.hex line 1: byte count 16 runs past the end of the line"},
        // The checksum balanced over all of it: only the length gives it away.
        {"count smaller than the data", Data(0, {1}) + "\n" + Rec(0, 0x10, {1, 2, 3, 4}, 2) + "\n" + eof,
         kHexMalformed, 0, {}, "fw.hex line 2: the record holds 4 data bytes, its byte count says 2"},
        {"address record longer than its count", Rec(4, 0, {0, 1, 2}, 2) + "\n" + Data(0, {1}) + "\n" + eof,
         kHexMalformed, 0, {}, "fw.hex line 1: the record holds 3 data bytes, its byte count says 2"},
        {"non-hex character", ":0100000G01FE\n", kHexMalformed, 0, {}},
        {"too short for a record", ":0\n", kHexMalformed, 0, {}},
        {"no data record", eof, kHexNoData, 0, {}, "fw.hex: no data"},
        {"empty file", "", kHexNoData, 0, {}},
        // Cut at a line boundary: every line valid, only the end-of-file record missing.
        {"no end-of-file record", Data(0, {1}) + "\n" + Data(0x10, {2}) + "\n", kHexNoEof, 0, {},
         "fw.hex: no end-of-file record (the file may be cut short)"},
        {"data beyond the flash", Data(0, {1}) + "\n" + Linear(0x8) + "\n" + Data(0x20, {1}) + "\n" + eof,
         kHexBeyondFlash, 0, {}, "fw.hex line 3: data at 0x80020 lies beyond the 512 KiB flash", 0x80000},
        {"record across the flash's end", Linear(0x7) + "\n" + Data(0xFFFE, {1, 2, 3}) + "\n" + eof, kHexBeyondFlash, 0,
         {}, "fw.hex line 2: data at 0x80000 lies beyond the 512 KiB flash", 0x80000},
        {"line longer than any record", Data(0, {1}) + "\n" + ":" + std::string(600, '0') + "\n" + eof,
         kHexLineTooLong, 0, {}, "fw.hex line 2: longer than 521 characters"},
        {"the longest record", Data(0, Bytes(255, 0x11)) + "\n" + eof, 255, 2048, {{254, 0x11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is removed first so that one left by an earlier case cannot satisfy the
        // failure check or the size check.
        fs::remove(dir_ + "/fw.bin");
        // The reason is seeded with "stale": a success must clear it and a failure must overwrite
        // it with text that names the file.
        std::string reason = "stale";
        const int r = ConvertIntelHex(Write(c.text), c.flash, &reason);
        EXPECT_EQ(r, c.result);
        if (c.result < 0) {
            EXPECT_FALSE(fs::exists(dir_ + "/fw.bin")) << "no image on failure";
            if (!c.reason.empty()) {
                EXPECT_EQ(reason, c.reason);
            }
            // rfind at position 0 tests whether the reason starts with the file name; the folder
            // is never part of it.
            EXPECT_EQ(reason.rfind("fw.hex", 0), 0u) << "the reason names the file: " << reason;
            continue;
        }
        EXPECT_EQ(reason, "");
        const Bytes image = Image();
        // ASSERT stops this case before the byte checks can index past a short image.
        ASSERT_EQ(image.size(), c.imageSize);
        for (auto [address, value] : c.at) EXPECT_EQ(image[address], value) << "at " << address;
    }
    std::string reason;
    // A file that cannot be opened gives -1, and the reason carries the system's own message.
    EXPECT_EQ(ConvertIntelHex(dir_ + "/missing.hex", kImageSpace, &reason), -1);
#ifdef _WIN32  // the system's own words, which differ between Windows and Wine
    EXPECT_EQ(reason.rfind("missing.hex cannot be opened: ", 0), 0u) << reason;
#else
    EXPECT_EQ(reason, "missing.hex cannot be opened: No such file or directory");
#endif
}

// A file written in rising address order, the usual case, gives what the
// end-at-the-last-record rule gave: 200 KiB in runs with blank gaps, records of
// 16 and 32 bytes, a linear address record at every 64 KiB, decoded here on its own.
TEST_F(HexConversion, RisingOrderGivesTheSameImageAsBefore) {
    std::string text;
    Bytes reference(kImageSpace, 0xFF);
    std::size_t end = 0;
    unsigned upper = 0;
    // Runs are 6144 bytes, split by 4096-byte gaps. Runs alternate between 32- and 16-byte
    // records: 0..6143 uses 32, 10240..12287 uses 16. Every boundary is a multiple of 32, so a %
    // 6144 hits 0 exactly and no record crosses a run or a 64 KiB edge.
    for (std::size_t a = 0; a < 200 * 1024;) {
        const std::size_t n = (a / 6144) % 2 ? 16 : 32;
        // upper starts at 0, so the first 64 KiB needs no linear record and each later one gets a
        // single record before its first data.
        if ((a >> 16) != upper) {
            upper = static_cast<unsigned>(a >> 16);
            text += Linear(upper) + "\r\n";
        }
        Bytes data(n);
        // The bytes depend on both the address and its 2 KiB block, so a misplaced record changes
        // the image; reference receives the same bytes at the same address.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((a + i) * 7 + (a >> 11));
        text += Data(static_cast<unsigned>(a & 0xFFFF), data) + "\r\n";
        std::copy(data.begin(), data.end(), reference.begin() + static_cast<long>(a));
        end = a + n;
        a += n;
        if (a % 6144 == 0) a += 4096;  // a blank gap between runs
    }
    text += kEof + "\r\n";
    // The reference is cut to end rounded up to 2048, matching the converter's image size.
    reference.resize((end + 2047) / 2048 * 2048);
    // The flash size and reason take their defaults, and the result must equal end.
    ASSERT_EQ(ConvertIntelHex(Write(text)), static_cast<int>(end));
    EXPECT_EQ(Image(), reference);
}

// Files that are not regular files are refused at once, without blocking on them.
TEST_F(HexConversion, OnlyRegularFilesOfSaneSize) {
    // Each entry pairs a name with the expected code and the exact reason.
    std::vector<std::pair<const char*, std::pair<int, const char*>>> cases = {
        {"folder.hex", {-1, "folder.hex is not a regular file"}},
        {"big.hex", {kHexFileTooLarge, "big.hex is larger than 64 MiB"}},
    };
#ifndef _WIN32
    // A fifo would block an open for reading until a writer appears, and /dev/zero never ends, so
    // both must be refused before any read.
    ASSERT_EQ(mkfifo((dir_ + "/fifo.hex").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ + "/zero.hex");
    cases.push_back({"fifo.hex", {-1, "fifo.hex is not a regular file"}});
    cases.push_back({"zero.hex", {-1, "zero.hex is not a regular file"}});
#endif
    fs::create_directory(dir_ + "/folder.hex");
    {
        // Sparse: a file past the cap costs no disk.
        std::ofstream big(dir_ + "/big.hex", std::ios::binary);
        // Seeking to kHexMaxFile and writing one byte makes the file one byte over the cap.
        big.seekp(static_cast<std::streamoff>(kHexMaxFile));
        big.put('\n');
    }
    for (const auto& [name, want] : cases) {
        std::string reason;
        EXPECT_EQ(ConvertIntelHex(dir_ + "/" + name, kImageSpace, &reason), want.first) << name;
        EXPECT_EQ(reason, want.second);
    }
}

TEST_F(HexConversion, ImageIsReplacedWholeOrNotAtAll) {
    // A failed conversion leaves the older image as it was.
    const std::string hex = Write(Data(0, Bytes(16, 0xAB)) + "\n" + kEof + "\n");
    ASSERT_EQ(ConvertIntelHex(hex), 16);
    const Bytes old = Image();
    // The same fw.hex is overwritten with a bad record. The -2 below is the bad-checksum code from
    // the table.
    Write(Data(0, {1}) + "\n" + ":0100000000FE\n");
    EXPECT_EQ(ConvertIntelHex(hex), -2);
    // The image from the first conversion must survive the failed one byte for byte.
    EXPECT_EQ(Image(), old);

    // An image that cannot be written: -9 with the file and the system's word for
    // why, and no temporary file left behind.
    fs::create_directory(dir_ + "/dir.bin");
    // dir.hex's image path is dir.bin, a folder that holds an entry, so it can neither be written
    // as a file nor removed as empty.
    fs::create_directory(dir_ + "/dir.bin/keep");
    std::string reason;
    EXPECT_EQ(ConvertIntelHex(Write(Data(0, {1}) + "\n" + kEof + "\n", "dir.hex"), kImageSpace, &reason), -9);
#ifdef _WIN32
    EXPECT_EQ(reason.rfind(dir_ + "/dir.bin cannot be written: ", 0), 0u) << reason;
#else
    EXPECT_EQ(reason, dir_ + "/dir.bin cannot be written: Is a directory");
#endif
    // The folder and its contents are left as they were.
    EXPECT_TRUE(fs::exists(dir_ + "/dir.bin/keep"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    // Exactly these four entries remain, so the failed write left no temporary file in the folder.
    EXPECT_EQ(entries, 4);  // fw.hex, fw.bin, dir.hex, dir.bin
}

}  // namespace
