// The flash library's reasons in Japanese: every reason the library's tables and
// its HEX check give, and the clauses its driver adds, read without an English
// word left (names aside); under English the reason stays as the library gave it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/AppHelpers.h"
#include "common/ReasonWords.h"
#include "flashlib/FlashCore.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using namespace nimbra;

namespace {

// The English words left in `text`: runs of three letters or more that are not
// names (files, ports, units, the product).
std::vector<std::string> EnglishLeft(const std::string& text) {
    static const std::set<std::string> names = {"Nimbra", "hex", "bin", "USB", "COM", "MiB", "KiB", "CPU",
                                                "dev", "ttyUSB", "tmp", "data", "nimbra"};
    std::vector<std::string> left;
    const std::regex word("[A-Za-z]{3,}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
        if (!names.count(it->str())) left.push_back(it->str());
    return left;
}

// `names`: what the reason names (a folder, a file, an exception's own words),
// which stays as it is.
void ExpectJapanese(const std::string& reason, const std::vector<std::string>& names = {}) {
    const std::string ja = ReasonInJapanese(reason);
    std::string words = ja;
    for (const std::string& name : names)
        for (auto at = words.find(name); at != std::string::npos; at = words.find(name)) words.erase(at, name.size());
    EXPECT_TRUE(EnglishLeft(words).empty()) << reason << "\n -> " << ja;
    EXPECT_NE(ja, reason);
}

TEST(ReasonWords, EveryStepReasonOfTheLibrary) {
    using flash::StepTable;
    std::set<std::string> reasons;
    for (StepTable table : {StepTable::ModeEnter, StepTable::ModeLeave, StepTable::Synchro, StepTable::BaudRate,
                            StepTable::Signature, StepTable::Erase, StepTable::Programming, StepTable::Verify}) {
        for (int code = -40; code <= 0; ++code) {
            const flash::StepText& row = flash::FindStepText(table, code);
            const std::string r =
                flash::StepReason(row, {.step = 4, .baud = "115200", .block = 12, .image = "/tmp/data/Nimbra.bin"});
            if (!r.empty()) reasons.insert(r);
        }
    }
    EXPECT_GT(reasons.size(), 30u);  // the tables' rows, not one row read many times
    for (const std::string& r : reasons) ExpectJapanese(r);
}

// The HEX check's reasons, from files that fail it each in its own way.
TEST(ReasonWords, EveryFailureOfTheHexFile) {
    testsupport::TempDir tmp("nurw");
    ASSERT_FALSE(tmp.path().empty());
    const std::vector<std::string> files = {
        "",                                           // no data
        ":0400000001020304F2\n",                      // no end-of-file record
        ":0400000001020304F3\n:00000001FF\n",         // bad checksum
        ":04000000010203G4F2\n:00000001FF\n",         // not a hex digit
        ":0000\n:00000001FF\n",                       // too short
        ":0300000001020304F3\n:00000001FF\n",         // more data than the count
        ":0400000601020304EC\n:00000001FF\n",         // unknown record type
        ":03000002010203F5\n:00000001FF\n",           // segment record of the wrong length
        ":03000004010203F3\n:00000001FF\n",           // linear record of the wrong length
        ":020000040008F2\n:0400000001020304F2\n:00000001FF\n",  // beyond the flash
        ":020000040020DA\n:0400000001020304F2\n:00000001FF\n",  // outside the image
        ":" + std::string(600, '0') + "\n",           // a line too long
    };
    std::set<std::string> reasons;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path hex = fs::path(tmp.path()) / ("case" + std::to_string(i)) / "Nimbra.hex";
        fs::create_directories(hex.parent_path());
        std::ofstream(hex) << files[i];
        std::string why;
        EXPECT_LT(flash::CheckIntelHex(hex.string(), flash::FlashLimitBytes(512), &why), 0) << files[i];
        reasons.insert(why);
    }
    std::string why;
    EXPECT_LT(flash::CheckIntelHex((fs::path(tmp.path()) / "none.hex").string(), 1 << 19, &why), 0);
    reasons.insert(why);
    EXPECT_LT(flash::CheckIntelHex(tmp.path(), 1 << 19, &why), 0);  // a folder
    reasons.insert(why);
    EXPECT_EQ(reasons.size(), files.size() + 2) << "each file fails in its own way";
    for (const std::string& r : reasons) {
        // The system's own error text (strerror) stays as the system gives it.
        const std::string ja = ReasonInJapanese(r);
        if (r.find("cannot be opened: ") != std::string::npos) {
            EXPECT_NE(ja.find("を開けません"), std::string::npos) << ja;
            continue;
        }
        ExpectJapanese(r, {fs::path(tmp.path()).filename().string()});
    }
}

// What the driver adds to a step's reason, and its reasons of its own.
TEST(ReasonWords, TheDriversClauses) {
    for (const std::string r : {
             "the boot loader did not answer the synchronisation at step 2 (9600 baud); boot mode could not be left "
             "(a bridge line write failed): unplug the logger",
             "stopped on request before the erase (step 6): the flash is untouched",
             "stopped on request before the silicon-signature step (step 5): the flash is untouched",
             "the erase command could not be sent (step 6); boot mode could not be left (the port cannot be "
             "reached): unplug the logger",
             "a bridge line write failed while leaving boot mode (step 9); a second attempt left it",
             "Nimbra.bin holds 600000 bytes, more than the 512 KiB flash; the target was not touched",
             "bad argument: the firmware path is longer than 260 bytes",
             "bad argument: no firmware file named",
             "bad argument: port number 300 is above 255",
             "Nimbra.txt: the name ends neither in hex nor in bin",
             "COM3 (/dev/ttyUSB2) is held by another program",
             "COM3 (/dev/ttyUSB2) is held by another program at the reopen at 115200 baud (step 3); boot mode could "
             "not be left (the port cannot be reached): unplug the logger",
             "the USB serial number of the bridge on COM3 (/dev/ttyUSB2) cannot be read",
             "internal error during the erase: bad_alloc",
         })
        ExpectJapanese(r, {"Nimbra.txt", "bad_alloc"});
    const std::string ja = ReasonInJapanese("Nimbra.hex line 11: bad checksum");
    EXPECT_EQ(ja, "Nimbra.hexの11行目: チェックサムが正しくありません");
    // A form this program does not know stays as it is, rather than half read.
    EXPECT_EQ(ReasonInJapanese("something new happened"), "something new happened");
}

TEST(ReasonWords, InTheLanguageOfTheTextsInUse) {
    UseBuiltInResources();
    EXPECT_EQ(ReasonInRunLanguage("Nimbra.hex: no data"), "Nimbra.hex: データがありません");
    EXPECT_EQ(ReasonInRunLanguage(""), "");
    testsupport::TempDir tmp("nurw");
    fs::copy_file(NIMBRA_EN_RES_PATH, fs::path(tmp.path()) / "NimbraUpdateRes.so");
    ASSERT_EQ(LoadResourceLibrary(tmp.path()), 1);
    EXPECT_EQ(ReasonInRunLanguage("Nimbra.hex: no data"), "Nimbra.hex: no data");
    UseBuiltInResources();
}

}  // namespace
