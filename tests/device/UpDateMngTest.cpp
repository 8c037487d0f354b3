// The update-management file readers and the version policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <vector>

#include "common/AppHelpers.h"
#include "TempDir.h"
#include "device/UpDateMng.h"

using namespace nimbra::device;

namespace nimbra {
namespace {

// Collects the WriteLog lines while it lives.
struct LogRecorder {
    std::vector<std::string> lines;
    // The lambda captures nothing so it can serve as the plain sink function, reaching the
    // recorder through the self pointer; nothing is locked, so this recorder suits one thread
    // only.
    LogScope scope{{[](const std::string& text, const std::string&, void* self) {
                        static_cast<LogRecorder*>(self)->lines.push_back(text);
                    },
                    this}};
};

class UpDateMngFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Every test works on the one file name the readers expect, inside its own temporary
        // folder.
        path_ = dir_ / kUpDateMngFileName;
    }
    void Write(const std::string& bytes) {
        // Binary mode with truncation writes CR and NUL bytes exactly as given, and closing the
        // stream on return flushes them before the readers open the file.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // A read title becomes message 500 followed by the value in brackets, e.g. "1.31" gives
    // LoadMessage(500) + "(1.31)".
    static std::string Caption(const std::string& t) { return LoadMessage(500) + "(" + t + ")"; }

    testsupport::TempDir dir_{"nbmng"};
    std::string path_;
};

struct FileCase {
    const char* name;
    std::string bytes;
    std::string title;  // the #T# value
    std::string f, n, p, w;
};

// Fields are preset to this value so a row can show which keys the reader left untouched.
const char* const kOld = "old";

// The rows show the rule: a line whose text holds a marker, checked in the order F, N, P, W, sets
// that field to everything after the line's first four bytes, so "#F#1.31" gives ".31" and
// "x#F#1.31" gives "1.31"; a CR is dropped only before a LF, later lines overwrite earlier ones,
// and high bytes are read as Latin-1 and stored as UTF-8.
TEST_F(UpDateMngFile, ReadersTable) {
    const FileCase cases[] = {
        {"shipped", "#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.02\r\n#W#:ON\r\n", "1.31", "1.31", "2.01", "2.02", "ON"},
        {"marker inside the line", "x#F#1.31\n", "", "1.31", kOld, kOld, kOld},
        {"no separator", "#F#1.31\n", "", ".31", kOld, kOld, kOld},
        {"marker alone", "#F#\n#T#", "", "", kOld, kOld, kOld},
        {"last line wins, no final LF", "#F#:1.30\n#F#:1.31", "", "1.31", kOld, kOld, kOld},
        {"first marker in order decides", "#N#:x #F#\n", "", "x #F#", kOld, kOld, kOld},
        {"value may hold a marker", "#F#:#N#:2\n", "", "#N#:2", kOld, kOld, kOld},
        {"markers are case-sensitive", "#f#:1\n#t#:2\n#W#:x\n", "", kOld, kOld, kOld, "x"},
        {"only a CR before LF goes", "#F#:1.31\r\r\n#N#:2\r", "", "1.31\r", "2\r", kOld, kOld},
        {"empty web value", "#W#:\n", "", kOld, kOld, kOld, ""},
        {"title twice", "#T#:1.30\n#T#:1.31\n#W#:OFF\n", "1.31", kOld, kOld, kOld, "OFF"},
        {"values not trimmed", "#T#: 1.31 \n#P#:\t2\n", " 1.31 ", kOld, kOld, "\t2", kOld},
        {"high bytes as Latin-1", "#T#:\xE9t\xE9\n#F#:\xFF", "\xC3\xA9t\xC3\xA9", "\xC3\xBF", kOld, kOld, kOld},
        {"NUL bytes kept", std::string("#F#:1.\0" "31\n\0#N#:2", 16), "", std::string("1.\0" "31", 5), ":2", kOld, kOld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.bytes);
        EXPECT_EQ(ReadUpDateMngTitle(path_), Caption(c.title));
        DialogData d;
        d.m_fileFirmVer = d.m_fileNetVerN = d.m_fileNetVerP = d.m_fileWebFirm = kOld;
        EXPECT_EQ(ReadUpDateMng(d, path_), 0);
        EXPECT_EQ(d.m_fileFirmVer, c.f);
        EXPECT_EQ(d.m_fileNetVerN, c.n);
        EXPECT_EQ(d.m_fileNetVerP, c.p);
        EXPECT_EQ(d.m_fileWebFirm, c.w);
    }
}

TEST_F(UpDateMngFile, CaptionReadsInJapanese) {
    Write("#T#:1.31\r\n");
    EXPECT_EQ(ReadUpDateMngTitle(path_), "Nimbra ファームウェア アップデート(1.31)");
}

// A missing file gives an empty title rather than Caption(""), returns -1 and leaves every field
// as it was.
TEST_F(UpDateMngFile, MissingFileGivesEmptyCaptionAndChangesNothing) {
    EXPECT_EQ(ReadUpDateMngTitle(path_), "");
    DialogData d;
    d.m_fileFirmVer = kOld;
    EXPECT_EQ(ReadUpDateMng(d, path_), -1);
    EXPECT_EQ(d.m_fileFirmVer, kOld);
    EXPECT_EQ(d.m_fileWebFirm, "");
}

// With no file all four file values stay empty, so 1.30 and 2.00 both differ, the empty web value
// counts as on and serial 0x1234 picks image 809: 1 | 2 | 4 = 7.
TEST_F(UpDateMngFile, MissingFileMeansUpdateEverythingForALoggerReportingBoth) {
    DialogData d;
    ReadUpDateMng(d, path_);
    d.m_devFirmVer = "1.30";
    d.m_devNetVer = "2.00";
    EXPECT_EQ(DecideUpdateType(d, 0x00001234), 7);
    EXPECT_EQ(d.m_netImageNo, 809);
}

// Files that are there but cannot be trusted to end, to open or to be a policy:
// refused at once, naming the file, and nothing is updated.
enum class Hostile { Fifo, Folder, DevZero, DevUrandom, SparseHuge, OverCap, LongLine };

struct HostileCase {
    const char* name;
    Hostile kind;
    const char* reason;  // part of the logged reason
};

// Each row leaves the same trace: an empty title, -2, all four file values set to "OFF", and
// exactly one log line naming the path and the reason.
TEST_F(UpDateMngFile, HostileFilesAreRefusedAndSwitchEverythingOff) {
    const HostileCase cases[] = {
#ifndef _WIN32  // FIFOs and links to devices are POSIX's
        {"FIFO without a writer", Hostile::Fifo, "not a regular file: a FIFO"},
        {"link to /dev/zero", Hostile::DevZero, "not a regular file: a character device"},
        {"link to /dev/urandom", Hostile::DevUrandom, "not a regular file: a character device"},
#endif
        {"folder", Hostile::Folder, "not a regular file: a folder"},
        {"200 MB sparse file", Hostile::SparseHuge, "too large: 209715200 bytes"},
        {"one byte over the cap", Hostile::OverCap, "too large: 65537 bytes"},
        {"line one byte over the cap", Hostile::LongLine, "line 2 is longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the previous row left at the path, whether a folder, a FIFO
        // or a link.
        std::filesystem::remove_all(path_);
        switch (c.kind) {
#ifndef _WIN32
        case Hostile::Fifo: ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); break;
        case Hostile::DevZero: std::filesystem::create_symlink("/dev/zero", path_); break;
        case Hostile::DevUrandom: std::filesystem::create_symlink("/dev/urandom", path_); break;
#else
        // These kinds are not in the table on Windows; the empty branches only give every
        // enumerator a label.
        case Hostile::Fifo:
        case Hostile::DevZero:
        case Hostile::DevUrandom: break;
#endif
        case Hostile::Folder: std::filesystem::create_directory(path_); break;
        case Hostile::SparseHuge:
            Write("#F#:1.31\n");
            // Growing the file to 200 * 1024 * 1024 = 209715200 bytes makes it huge without
            // writing its contents, and that size is what the reason must name.
            std::filesystem::resize_file(path_, 200u * 1024 * 1024);
            break;
        // "#F#:1.31\n" is 9 bytes, so the file holds exactly kUpDateMngMaxBytes + 1 bytes; the
        // reason's 65537 puts the cap at 65536.
        case Hostile::OverCap: Write("#F#:1.31\n" + std::string(kUpDateMngMaxBytes + 1 - 9, '\n')); break;
        case Hostile::LongLine:
            Write("#F#:1.31\n#T#:" + std::string(kUpDateMngMaxLine - 3, 'x') + "\r\n#N#:2.01\n");
            break;
        }
        LogRecorder log;
        EXPECT_EQ(ReadUpDateMngTitle(path_), "");
        DialogData d;
        d.m_fileFirmVer = kOld;
        EXPECT_EQ(ReadUpDateMng(d, path_), -2);
        EXPECT_EQ(d.m_fileFirmVer, "OFF");
        EXPECT_EQ(d.m_fileNetVerN, "OFF");
        EXPECT_EQ(d.m_fileNetVerP, "OFF");
        EXPECT_EQ(d.m_fileWebFirm, "OFF");
        ASSERT_EQ(log.lines.size(), 1u);
        // rfind with position 0 only matches at the start, so this checks that the line begins
        // with the prefix.
        EXPECT_EQ(log.lines[0].rfind("[UpDateMng] Refused " + path_ + ": ", 0), 0u) << log.lines[0];
        EXPECT_NE(log.lines[0].find(c.reason), std::string::npos) << log.lines[0];
        // Not "rewrite everything": a logger on other versions is left alone.
        d.m_devFirmVer = "1.30";
        d.m_devNetVer = "2.00";
        d.m_netImageNo = 0;
        // With all four values "OFF" nothing differs and the web bit stays clear, so type 0
        // results and the image number keeps its 0.
        EXPECT_EQ(DecideUpdateType(d, 0x00001234), 0);
        EXPECT_EQ(d.m_netImageNo, 0);
    }
}

// A file that is there but names none of the four keys is no policy: read as one
// it would rewrite every part on every run and then find versions it never named.
// Refused like a hostile file, saying which line it read and what it expected; the
// caption still takes its "#T#".
TEST_F(UpDateMngFile, AFileWithNoneOfItsKeysIsRefused) {
    const struct {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"empty", "", "it holds no text; expected lines such as \"#F#:1.31\""},
        {"blank lines", "\r\n\n", "it holds no text"},
        {"UTF-16", std::string("\xFF\xFE#\0F\0#\0:\0" "1\0.\0" "3\0" "1\0\r\0\n\0", 22),
         "line 1 reads \"\\xff\\xfe#\\x00F\\x00#\\x00:\\x001\\x00.\\x003\\x001\\x00\\x0d\\x00\""},
        {"keys in lower case", "\n#f#:2.50\n#w#:OFF\n", "line 2 reads \"#f#:2.50\"; expected lines such as \"#F#:1.31\""},
        {"a caption alone", "#T#:1.31\n", "line 1 reads \"#T#:1.31\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.bytes);
        LogRecorder log;
        DialogData d;
        EXPECT_EQ(ReadUpDateMng(d, path_), -2);
        EXPECT_EQ(d.m_fileFirmVer, "OFF");
        EXPECT_EQ(d.m_fileWebFirm, "OFF");
        ASSERT_EQ(log.lines.size(), 1u);
        // Files with no text at all get the other prefix, so either one is accepted.
        EXPECT_EQ(log.lines[0].rfind("[UpDateMng] Refused " + path_ + ": no line holds one of its keys", 0) == 0 ||
                      log.lines[0].rfind("[UpDateMng] Refused " + path_ + ": it holds no text", 0) == 0,
                  true)
            << log.lines[0];
        EXPECT_NE(log.lines[0].find(c.reason), std::string::npos) << log.lines[0];
    }
    // The title reader takes the "#T#" of the file the policy reader just refused.
    Write("#T#:1.31\n");
    EXPECT_EQ(ReadUpDateMngTitle(path_), Caption("1.31"));
}

TEST_F(UpDateMngFile, LinesUpToTheCapAreRead) {
    const std::string longest(kUpDateMngMaxLine - 4, 'v');
    // Both lines are exactly kUpDateMngMaxLine bytes before their line end, and the second has no
    // LF, so reaching the cap is still read.
    Write("#T#:" + longest + "\r\n#F#:" + longest);
    EXPECT_EQ(ReadUpDateMngTitle(path_), Caption(longest));
    DialogData d;
    EXPECT_EQ(ReadUpDateMng(d, path_), 0);
    EXPECT_EQ(d.m_fileFirmVer, longest);
}

TEST(UpDateMngStream, OverTheCapIsRefusedLikeTheFile) {
    // The stream reader has no path and no size to check up front, yet the same byte cap applies
    // and switches everything off.
    std::istringstream in("#F#:1.31\n" + std::string(kUpDateMngMaxBytes, ' '));
    DialogData d;
    ReadUpDateMngFrom(in, d);
    EXPECT_EQ(d.m_fileFirmVer, "OFF");
    EXPECT_EQ(d.m_fileWebFirm, "OFF");
}

TEST_F(UpDateMngFile, RandomBytesNeverBreakTheReaders) {
    // A fixed seed makes the 50 inputs the same on every run, so a failure can be repeated.
    std::mt19937 rng(4242);
    for (int round = 0; round < 50; ++round) {
        std::string bytes(rng() % 4096, '\0');
        // Roughly one byte in eight is drawn from the marker and line-end characters, so keys and
        // line breaks turn up often among the random bytes.
        for (auto& b : bytes) b = static_cast<char>(rng() % 8 == 0 ? "#FNPWT\r\n"[rng() % 8] : rng());
        Write(bytes);
        const std::string title = ReadUpDateMngTitle(path_);
        EXPECT_EQ(title.rfind(LoadMessage(500) + "(", 0), 0u);
        // Read, or refused for holding no key at all; never anything else.
        bool keyed = false;
        // A plain substring search is enough to predict the result, since a marker counts anywhere
        // in a line.
        for (const char* key : {"#F#", "#N#", "#P#", "#W#"}) keyed = keyed || bytes.find(key) != std::string::npos;
        DialogData d;
        EXPECT_EQ(ReadUpDateMng(d, path_), keyed ? 0 : -2);
    }
}

struct PolicyCase {
    const char* name;
    const char *fileF, *fileN, *fileP, *fileW;
    const char *devF, *devN;
    std::uint32_t serial;
    int expectedType;
    // The field starts at 123 in every row, so a row expecting 123 shows the image number was left
    // alone.
    int expectedImage;  // the image number starts at 123 to show when it is left alone
};

TEST(DecideUpdateType, Table) {
    // The rows show the policy: bit 1 when the main version differs in any way unless the file
    // says exactly "OFF"; bit 2 when the network version differs from #N# for serial 0x0FFF or #P#
    // for 0x1000, with high bits as in 0x72120FFF changing nothing; bit 4 unless the web value is
    // exactly "OFF". The image number is set only with bit 2, to 810 when #P# is used and serial
    // bits 17–23 hold 0x39 or 0x3B, else 809; e.g. "everything" gives 1 | 2 | 4 = 7 and 810.
    const PolicyCase cases[] = {
        {"all current, web off", "1.31", "2.01", "2.01", "OFF", "1.31", "2.01", 0x1234, 0, 123},
        {"main differs", "1.31", "2.01", "2.01", "OFF", "1.30", "2.01", 0x1234, 1, 123},
        {"newer logger is updated too", "1.31", "2.01", "2.01", "OFF", "1.32", "2.01", 0x1234, 1, 123},
        {"trailing blank differs", "1.31", "2.01", "2.01", "OFF", "1.31 ", "2.01", 0x1234, 1, 123},
        {"main OFF", "OFF", "2.01", "2.01", "OFF", "9.99", "2.01", 0x1234, 0, 123},
        {"lower-case off is a version", "off", "2.01", "2.01", "OFF", "1.31", "2.01", 0x1234, 1, 123},
        {"0x0FFF uses #N#", "OFF", "2.01", "OFF", "OFF", "", "2.00", 0x0FFF, 2, 809},
        {"0x0FFF ignores #P#", "OFF", "2.00", "2.01", "OFF", "", "2.00", 0x0FFF, 0, 123},
        {"high bits play no part in N/P", "OFF", "2.01", "OFF", "OFF", "", "2.00", 0x72120FFF, 2, 809},
        {"0x1000 uses #P#", "OFF", "OFF", "2.01", "OFF", "", "2.00", 0x1000, 2, 809},
        {"0x1000 ignores #N#", "OFF", "2.01", "2.00", "OFF", "", "2.00", 0x1000, 0, 123},
        {"field 0x39 gives 810", "OFF", "OFF", "2.01", "OFF", "", "2.00", (0x39u << 17) | 0x1234, 2, 810},
        {"field 0x3B gives 810", "OFF", "OFF", "2.01", "OFF", "", "2.00", (0x3Bu << 17) | 0x1234, 2, 810},
        {"field 0x3A gives 809", "OFF", "OFF", "2.01", "OFF", "", "2.00", (0x3Au << 17) | 0x1234, 2, 809},
        {"field 0 gives 809", "OFF", "OFF", "2.01", "OFF", "", "2.00", 0x1234, 2, 809},
        {"bit 16 and bits 24-31 play no part", "OFF", "OFF", "2.01", "OFF", "", "2.00",
         0xFF000000u | (0x39u << 17) | 0x10000u | 0x1234u, 2, 810},
        {"0x39 below 0x1000 still 809", "OFF", "2.01", "OFF", "OFF", "", "2.00", (0x39u << 17) | 0x0123, 2, 809},
        {"web on", "1.31", "2.01", "2.01", "ON", "1.31", "2.01", 0x1234, 4, 123},
        {"web empty counts as on", "1.31", "2.01", "2.01", "", "1.31", "2.01", 0x1234, 4, 123},
        {"everything", "1.31", "2.01", "2.01", "ON", "1.30", "2.00", (0x3Bu << 17) | 0x1234, 7, 810},
        {"empty file values, empty device values", "", "", "", "OFF", "", "", 0x1234, 0, 123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogData d;
        d.m_fileFirmVer = c.fileF;
        d.m_fileNetVerN = c.fileN;
        d.m_fileNetVerP = c.fileP;
        d.m_fileWebFirm = c.fileW;
        d.m_devFirmVer = c.devF;
        d.m_devNetVer = c.devN;
        d.m_netImageNo = 123;
        EXPECT_EQ(DecideUpdateType(d, c.serial), c.expectedType);
        EXPECT_EQ(d.m_netImageNo, c.expectedImage);
    }
}

TEST_F(UpDateMngFile, MatchingVersionsAndNoWebLineStillAskForTheWebContent) {
    // Without a #W# line the web value keeps its empty default, which counts as on, so both
    // serials give 4 even though the versions match whether #N# or #P# is used.
    Write("#T#:1.31\n#F#:1.31\n#N#:2.01\n#P#:2.01\n");
    DialogData d;
    ASSERT_EQ(ReadUpDateMng(d, path_), 0);
    d.m_devFirmVer = "1.31";
    d.m_devNetVer = "2.01";
    EXPECT_EQ(DecideUpdateType(d, 0x0100), 4);
    EXPECT_EQ(DecideUpdateType(d, 0x1234), 4);
}

}  // namespace
}  // namespace nimbra
