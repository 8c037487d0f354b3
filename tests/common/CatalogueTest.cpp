// The message catalogue as the dialog shows it, and the satellite library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <utility>

#include "common/AppHelpers.h"
#include "res/Resources.h"

namespace nimbra {
namespace {

TEST(Catalogue, TextsThatAreEasyToGetWrong) {
    UseBuiltInResources();
    // full-width digits in 501, 2002, 2004; an ASCII digit in 1001; one LF in 1005
    EXPECT_EQ(LoadMessage(501), "Nimbraを１台だけUSB接続し、[アップデート]ボタンを押して下さい。");
    EXPECT_EQ(LoadMessage(1001), "複数のNimbraがパソコンに接続されています。Nimbraを1台だけUSB接続してください。");
    EXPECT_EQ(LoadMessage(1005), "アップデート処理中に終了すると、Nimbraは正常に動作しなくなります。\n終了しますか？");
    EXPECT_EQ(LoadMessage(2002), "通信の同期その１");
    EXPECT_EQ(LoadMessage(2004), "通信の同期その２");
    EXPECT_EQ(LoadMessage(101), "バージョン情報 NimbraUpdate(&A)...");
    EXPECT_EQ(LoadMessage(1003), "アップデート失敗(%d)");
}

TEST(Catalogue, MissingIdsAreEmpty) {
    UseBuiltInResources();
    for (int id : {0, 1002, 2012, 61440, -1}) EXPECT_EQ(LoadMessage(id), "") << id;
    std::set<int> ids;
    const auto& r = res::BuiltInResources();
    for (std::size_t i = 0; i < r.catalogueSize; ++i) ids.insert(r.catalogue[i].id);
    std::set<int> expected = {101, 500, 501, 1000, 1001, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012,
                              1200, 1201, 1202, 1203, 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008,
                              2009, 2010, 2011, 2020,
                              // the program's own: why the port cannot be opened, why
                              // the firmware's path cannot reach the library
                              3000, 3001, 3002, 3003, 3004,
                              // unfinished writes and the update lock, and what the command
                              // line says of them
                              3100, 3101, 3102, 3110, 3111, 3112, 3113, 3114, 3115, 3116,
                              // the window's own: folder, reasons, stopping, box buttons, language
                              3200, 3201, 3202, 3203, 3205, 3206, 3207, 3208, 3209, 3210,
                              3211, 3212, 3220, 3221, 3222, 3299};
    // the command line's own texts, and the core's word on the command link; the
    // Windows programs' checks of the path and the maker's libraries; the window's question
    // of the main firmware alone and the firmware folder's words; the reasons
    // and outcomes said to a person
    for (auto [first, last] : {std::pair{3300, 3305}, {3310, 3315}, {3320, 3343}, {3350, 3384}, {3390, 3396}, {3400, 3402},
                               {3520, 3526}, {3640, 3658},
                               {3600, 3605}, {3607, 3611}})
        for (int id = first; id <= last; ++id) expected.insert(id);
    // the record of unfinished writes, which fails closed
    for (int id = 3560; id <= 3564; ++id) expected.insert(id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(ids.size(), r.catalogueSize);  // no id twice
}

TEST(Catalogue, FormatFillsFieldsInOrder) {
    EXPECT_EQ(FormatMessage("アップデート失敗(%d)", {-11}), "アップデート失敗(-11)");
    EXPECT_EQ(FormatMessage("[%d/%d]", {3, 8}), "[3/8]");
    EXPECT_EQ(FormatMessage("100%% [%d]", {7}), "100% [7]");
    // a satellite text with more fields than values, or other fields, stays safe
    EXPECT_EQ(FormatMessage("%s %d %d", {1}), "%s 1 %d");
    EXPECT_EQ(FormatMessage("end %", {1}), "end %");
}

// The two string fillers differ on purpose: FormatText takes "%d" fields too and
// reads "%%" as one percent sign, FillTextFields fills "%s" alone and leaves the
// rest as written. Neither reads an inserted value for fields.
TEST(Catalogue, StringFillersKeepTheirFields) {
    const auto check = [](const char* format, std::initializer_list<std::string> values, const char* formatText,
                          const char* fillTextFields) {
        SCOPED_TRACE(format);
        EXPECT_EQ(FormatText(format, values), formatText);
        EXPECT_EQ(FillTextFields(format, values), fillTextFields);
    };
    check("%s: %d", {"COM3", "7"}, "COM3: 7", "COM3: %d");
    check("100%% %s", {"x"}, "100% x", "100%% x");
    check("%s and %s", {"%s"}, "%s and %s", "%s and %s");
    check("%s%s", {"%d", "y"}, "%dy", "%dy");
    check("end %", {"x"}, "end %", "end %");
    check("%x %s", {"v"}, "%x v", "%x v");
}

class SatelliteTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("nimbra-res-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        UseBuiltInResources();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(SatelliteTest, WithoutTheLibraryTheProgramsOwnAreUsed) {
    EXPECT_EQ(LoadResourceLibrary(dir.string()), 0);
    EXPECT_EQ(&CurrentResources(), &res::BuiltInResources());
    EXPECT_EQ(LoadMessage(1004), "アップデート完了");
}

TEST_F(SatelliteTest, NotALibraryIsIgnored) {
    std::filesystem::create_directories(dir);
    FILE* f = std::fopen((dir / "NimbraUpdateRes.so").c_str(), "w");
    std::fputs("not a library", f);
    std::fclose(f);
    EXPECT_EQ(LoadResourceLibrary(dir.string()), 0);
    EXPECT_EQ(LoadMessage(1004), "アップデート完了");
}

TEST_F(SatelliteTest, EnglishLibraryReplacesEverything) {
    std::filesystem::copy_file(NIMBRA_EN_RES_PATH, dir / "NimbraUpdateRes.so");
    ASSERT_EQ(LoadResourceLibrary(dir.string()), 1);
    EXPECT_EQ(LoadMessage(1004), "Update complete");
    EXPECT_EQ(FormatMessage(LoadMessage(1003), {-11}), "Update failed (-11)");
    EXPECT_EQ(LoadMessage(1002), "");
    const auto& en = CurrentResources();
    const auto& ja = res::BuiltInResources();
    EXPECT_EQ(reinterpret_cast<const char*>(en.dialog.closeButton), std::string("Close"));
    EXPECT_GT(en.iconSize, 0u);
    EXPECT_GT(en.logoSize, 0u);
    // the same ids, each with the same "%d" and "%s" fields in the same order
    ASSERT_EQ(en.catalogueSize, ja.catalogueSize);
    for (std::size_t i = 0; i < ja.catalogueSize; ++i) {
        EXPECT_EQ(en.catalogue[i].id, ja.catalogue[i].id);
        auto fields = [](const char8_t* t) {
            std::string s(reinterpret_cast<const char*>(t));
            std::string kinds;
            for (std::size_t p = s.find('%'); p != std::string::npos && p + 1 < s.size(); p = s.find('%', p + 2))
                kinds += s[p + 1];
            return kinds;
        };
        EXPECT_EQ(fields(en.catalogue[i].text), fields(ja.catalogue[i].text)) << ja.catalogue[i].id;
    }
}

}  // namespace
}  // namespace nimbra
