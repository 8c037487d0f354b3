// The record of unfinished writes on real files: per logger, kept across runs, a
// logger without a serial number keyed by its bridge, and failing closed where the
// record cannot be read or kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/UnfinishedWrites.h"
#include "platform/UserState.h"
#include "TempDir.h"

using namespace nimbra::core;

namespace nimbra {
namespace {

namespace fs = std::filesystem;

class UnfinishedWritesTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp_{"nunfin"};
    fs::path dir = tmp_.path();
    fs::path folder = dir / "state" / "nimbra-update";
    std::string Text(const fs::path& p) const {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(UnfinishedWritesTest, MarkedPerLoggerClearedPartByPart) {
    UnfinishedWrites record(folder.string());
    std::string why;
    EXPECT_EQ(record.Pending(0x1234, "COM3").parts, 0);
    EXPECT_FALSE(fs::exists(dir / "state")) << "reading makes nothing";

    ASSERT_TRUE(record.CanKeep(&why)) << why;
    EXPECT_TRUE(fs::is_empty(folder)) << "the check leaves nothing behind";
    ASSERT_TRUE(record.Mark(0x1234, "COM3", kPartMain, &why)) << why;
    ASSERT_TRUE(record.Mark(0x1234, "COM3", kPartNetFirm | kPartWeb, &why)) << why;
    EXPECT_EQ(Text(record.PathFor(0x1234, "COM3")), "main-firmware\nnetwork-firmware\nweb-content\n");
    EXPECT_EQ(record.PathFor(0x1234, "COM3"), (folder / "unfinished-serial-4660.txt").string());
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another logger's record is its own; a fresh store reads what was kept, on any port.
    EXPECT_EQ(record.Pending(0x1235, "COM3").parts, 0);
    EXPECT_EQ(UnfinishedWrites(folder.string()).Pending(0x1234, "COM7").parts, kAllParts);

    ASSERT_TRUE(record.Clear(0x1234, "COM3", kPartMain, &why)) << why;
    EXPECT_EQ(record.Pending(0x1234, "COM3").parts, kPartNetFirm | kPartWeb);
    ASSERT_TRUE(record.Clear(0x1234, "COM3", kPartNetFirm | kPartWeb, &why)) << why;
    EXPECT_EQ(record.Pending(0x1234, "COM3").parts, 0);
    EXPECT_FALSE(fs::exists(record.PathFor(0x1234, "COM3"))) << "the file goes when nothing is left";
}

// A logger whose serial number could not be read is known by its bridge: the
// logger found there next is that one, whoever it says it is; a logger on another
// bridge is not rewritten for it.
TEST_F(UnfinishedWritesTest, AnUnidentifiedLoggersRecordIsItsBridges) {
    UnfinishedWrites record(folder.string());
    std::string why;
    ASSERT_TRUE(record.Mark(0, "usb-1-1.2", kPartMain, &why)) << why;
    EXPECT_EQ(record.PathFor(0, "usb-1-1.2"), (folder / "unfinished-unidentified-usb-1-1.2.txt").string());
    EXPECT_EQ(record.Pending(0x1234, "usb-1-1.2").parts, kPartMain);
    EXPECT_EQ(record.Pending(0, "usb-1-1.2").parts, kPartMain);
    EXPECT_EQ(record.Pending(0x1234, "usb-1-1.3").parts, 0);
    EXPECT_EQ(record.Pending(0, "usb-1-1.3").parts, 0);
    ASSERT_TRUE(record.Clear(0x1235, "usb-1-1.3", kPartMain, &why)) << why;
    EXPECT_EQ(record.Pending(0, "usb-1-1.2").parts, kPartMain) << "another bridge's success clears nothing here";
    ASSERT_TRUE(record.Clear(0x1234, "usb-1-1.2", kPartMain, &why)) << why;
    EXPECT_EQ(record.Pending(0x1234, "usb-1-1.2").parts, 0);
    EXPECT_FALSE(fs::exists(record.PathFor(0, "usb-1-1.2")));
}

// A record that is there but cannot be read says nothing certain: every part is
// unfinished, with the reason. Marking over it keeps every part by name; a
// successful write then takes off only what it wrote.
TEST_F(UnfinishedWritesTest, ARecordThatCannotBeReadIsUnknown) {
    const fs::path path = folder / "unfinished-serial-4660.txt";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* found;
    };
    const std::vector<Case> cases = {
        {"garbage", [&] { std::ofstream(path) << "main-firmware\r\ngarbage\n"; }, ": a line names no part"},
        {"empty", [&] { std::ofstream(path) << ""; }, ": empty"},
        {"over 4096 bytes", [&] { std::ofstream(path) << std::string(4097, '\n'); },
         ": larger than 4096 bytes, not a record"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, ": not a regular file (a FIFO)"},
        {"a folder", [&] { fs::create_directory(path); }, ": not a regular file (a folder)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        c.make();
        UnfinishedWrites record(folder.string());
        const PendingWrites p = record.Pending(0x1234, "COM3");
        EXPECT_TRUE(p.unknown);
        EXPECT_EQ(p.parts, kAllParts);
        EXPECT_EQ(p.why, path.string() + c.found);
        // What stands at the name is replaced by a record, unless it is a folder.
        std::string why;
        const bool folderThere = std::string(c.name) == "a folder";
        EXPECT_EQ(record.Clear(0x1234, "COM3", kPartMain, &why), !folderThere) << why;
        if (folderThere) continue;
        EXPECT_EQ(Text(path), "network-firmware\nweb-content\n");
        EXPECT_FALSE(record.Pending(0x1234, "COM3").unknown);
    }
    // Lines in CRLF and blank lines are a record's all the same.
    fs::remove_all(path);
    std::ofstream(path) << "main-firmware\r\n\r\nweb-content\r\n";
    EXPECT_EQ(UnfinishedWrites(folder.string()).Pending(0x1234, "COM3").parts, kPartMain | kPartWeb);
}

// Where no record can be kept the check says why, before anything is written.
TEST_F(UnfinishedWritesTest, WhereNoRecordCanBeKept) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a folder others may use (mkdir -p)", [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
         },
         folder.string() + ": others may use it (chmod 700 it)"},
        {"a file where the folder should be", [&] {
             fs::create_directories(folder.parent_path());
             std::ofstream(folder) << "x";
         },
         folder.string() + ": not a folder"},
        {"a link for the folder", [&] {
             fs::create_directories(dir / "elsewhere");
             fs::create_directories(folder.parent_path());
             fs::create_directory_symlink(dir / "elsewhere", folder);
         },
         folder.string() + ": a link, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        fs::remove_all(dir / "elsewhere");
        c.make();
        UnfinishedWrites record(folder.string());
        std::string why, markWhy;
        EXPECT_FALSE(record.CanKeep(&why));
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(record.Mark(0x1234, "COM3", kPartMain, &markWhy));
        EXPECT_EQ(markWhy, c.why);
    }
    std::string none;
    EXPECT_FALSE(UnfinishedWrites("").CanKeep(&none));
    EXPECT_FALSE(none.empty());
    EXPECT_FALSE(UnfinishedWrites("").Mark(0x1234, "COM3", kPartMain, &none));
}

// A full disk takes a file's name but not its bytes: the check writes a record's
// worth and finds that out. A small tmpfs of the test's own, filled up.
TEST_F(UnfinishedWritesTest, AFullDiskIsFoundBeforeTheWrite) {
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const fs::path state = disk / "nimbra-update";
    UnfinishedWrites record(state.string());
    std::string why;
    ASSERT_TRUE(record.CanKeep(&why)) << why;
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 8 && fill; ++i) fill << block << std::flush;
    }
    EXPECT_FALSE(record.CanKeep(&why));
    EXPECT_EQ(why, state.string() + ": No space left on device") << why;
    EXPECT_FALSE(record.Mark(0x1234, "COM3", kPartMain, &why));
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_EQ(record.Pending(0x1234, "COM3").parts, 0) << "nothing half-written stays";
}

// Under sudo the record is the invoking user's: in their home, theirs to read.
TEST(StateHome, UnderSudoTheInvokingUsersFolder) {
    std::string why;
    auto home = platform::ChooseStateHome(0, "1000", "1000", "/home/ann", "/root/.local/state/nimbra-update", &why);
    EXPECT_EQ(home.folder, "/home/ann/.local/state/nimbra-update");
    EXPECT_EQ(home.uid, 1000);
    EXPECT_EQ(home.gid, 1000);
    // Not under sudo, sudo to root itself, or a user run that merely has the variables.
    for (auto [euid, sudoUid] : {std::pair<long, const char*>{0, nullptr}, {0, "0"}, {1000, "1001"}, {0, "x"}}) {
        home = platform::ChooseStateHome(euid, sudoUid, "1000", "/home/ann", "/own", &why);
        EXPECT_EQ(home.folder, "/own");
        EXPECT_EQ(home.uid, -1);
    }
    // The invoking user's home is not known: no folder, and why (the run refuses).
    why.clear();
    home = platform::ChooseStateHome(0, "1000", "1000", "", "/root/.local/state/nimbra-update", &why);
    EXPECT_EQ(home.folder, "");
    EXPECT_NE(why.find("uid 1000"), std::string::npos) << why;
}

// As root for another user: the folders made and the record are theirs.
TEST_F(UnfinishedWritesTest, KeptForTheInvokingUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    fs::create_directories(dir / "home");
    ASSERT_EQ(chown((dir / "home").c_str(), 65534, 65534), 0);
    const fs::path theirs = dir / "home" / ".local" / "state" / "nimbra-update";
    UnfinishedWrites record(theirs.string(), 65534, 65534);
    std::string why;
    ASSERT_TRUE(record.CanKeep(&why)) << why;
    ASSERT_TRUE(record.Mark(0x1234, "COM3", kPartMain, &why)) << why;
    for (const fs::path& p : {dir / "home" / ".local", theirs.parent_path(), theirs,
                              fs::path(record.PathFor(0x1234, "COM3"))}) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 65534u) << p;
    }
    // A folder of root's own is not the user's: refused, not written into.
    const fs::path roots = dir / "roots" / "nimbra-update";
    fs::create_directories(roots);
    fs::permissions(roots, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_FALSE(UnfinishedWrites(roots.string(), 65534, 65534).CanKeep(&why));
    EXPECT_EQ(why, roots.string() + ": belongs to another user");
}

}  // namespace
}  // namespace nimbra
