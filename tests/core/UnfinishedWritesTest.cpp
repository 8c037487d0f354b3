// The record of unfinished writes on real files: per logger, kept across runs,
// the unidentified logger's record applied to whichever logger comes next.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "core/UnfinishedWrites.h"

using namespace nimbra::core;

namespace nimbra {
namespace {

namespace fs = std::filesystem;

class UnfinishedWritesTest : public ::testing::Test {
protected:
    fs::path dir = fs::path("/tmp") / ("nunfinished-" + std::to_string(getpid()));
    fs::path folder = dir / "state" / "nimbra-update";
    void SetUp() override { fs::remove_all(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string Text(const fs::path& p) const {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(UnfinishedWritesTest, MarkedPerLoggerClearedPartByPart) {
    UnfinishedWrites record(folder.string());
    std::string why;
    EXPECT_EQ(record.Pending(0x1234), 0);
    EXPECT_FALSE(fs::exists(dir)) << "reading makes nothing";

    ASSERT_TRUE(record.Mark(0x1234, kPartMain, &why)) << why;
    ASSERT_TRUE(record.Mark(0x1234, kPartNetFirm | kPartWeb, &why)) << why;
    EXPECT_EQ(Text(record.PathFor(0x1234)), "main-firmware\nnetwork-firmware\nweb-content\n");
    EXPECT_EQ(record.PathFor(0x1234), (folder / "unfinished-serial-4660.txt").string());
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another logger's record is its own; a fresh store reads what was kept.
    EXPECT_EQ(record.Pending(0x1235), 0);
    EXPECT_EQ(UnfinishedWrites(folder.string()).Pending(0x1234), kPartMain | kPartNetFirm | kPartWeb);

    ASSERT_TRUE(record.Clear(0x1234, kPartMain, &why)) << why;
    EXPECT_EQ(record.Pending(0x1234), kPartNetFirm | kPartWeb);
    ASSERT_TRUE(record.Clear(0x1234, kPartNetFirm | kPartWeb, &why)) << why;
    EXPECT_EQ(record.Pending(0x1234), 0);
    EXPECT_FALSE(fs::exists(record.PathFor(0x1234))) << "the file goes when nothing is left";
}

// A logger that could not be identified leaves a record that cannot say which logger
// it was: it applies to the next one, and a successful write clears it.
TEST_F(UnfinishedWritesTest, AnUnidentifiedLoggersRecordAppliesToTheNext) {
    UnfinishedWrites record(folder.string());
    std::string why;
    ASSERT_TRUE(record.Mark(0, kPartMain, &why)) << why;
    EXPECT_EQ(record.PathFor(0), (folder / "unfinished-unidentified.txt").string());
    EXPECT_EQ(record.Pending(0x1234), kPartMain);
    EXPECT_EQ(record.Pending(0), kPartMain);
    ASSERT_TRUE(record.Clear(0x1234, kPartMain, &why)) << why;
    EXPECT_EQ(record.Pending(0x1234), 0);
    EXPECT_FALSE(fs::exists(record.PathFor(0)));
}

// Where the record cannot be kept, marking says why; unknown lines are ignored.
TEST_F(UnfinishedWritesTest, ACorruptOrUnusableRecord) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(folder / "unfinished-serial-4660.txt") << "garbage\r\nmain-firmware\r\n\x1b[2J\n";
    UnfinishedWrites record(folder.string());
    EXPECT_EQ(record.Pending(0x1234), kPartMain);

    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    std::string why;
    EXPECT_FALSE(record.Mark(0x1235, kPartMain, &why));
    EXPECT_EQ(why, folder.string() + ": others may use it");
    std::string none;
    EXPECT_FALSE(UnfinishedWrites("").Mark(0x1234, kPartMain, &none));
    EXPECT_FALSE(none.empty());
}

}  // namespace
}  // namespace nimbra
