// The whole-update lock on real files: one holder at a time, the holder named, a
// dead holder's lock free again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/AppHelpers.h"
#include "core/UpdateLock.h"

using namespace nimbra::core;

namespace nimbra {
namespace {

class UpdateLockTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::path("/tmp") / ("nlock-" + std::to_string(getpid()));
    std::filesystem::path state = std::filesystem::path("/tmp") / ("nlock-state-" + std::to_string(getpid()));
    void SetUp() override {
        for (const auto& d : {dir, state}) {
            std::filesystem::remove_all(d);
            std::filesystem::create_directories(d);
            chmod(d.c_str(), 0700);
        }
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_STATE_HOME");
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(state);
    }
    std::vector<std::string> LockFiles(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().extension() == ".lock") names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(UpdateLockTest, OneHolderAtATimeAndItIsNamed) {
    UpdateLock first, second, other;
    std::string holder;
    ASSERT_EQ(first.Acquire("pts-7", holder), UpdateLock::Result::Taken);
    EXPECT_EQ(second.Acquire("pts-7", holder), UpdateLock::Result::Held);
    EXPECT_EQ(holder, "core_host_tests (pid " + std::to_string(getpid()) + ")");
    // Another logger has a lock of its own.
    EXPECT_EQ(other.Acquire("pts-8", holder), UpdateLock::Result::Taken);
    first.Release();
    EXPECT_EQ(second.Acquire("pts-7", holder), UpdateLock::Result::Taken);
}

TEST_F(UpdateLockTest, ADeadHolderFreesIt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        UpdateLock lock;
        std::string h;
        const char ok = lock.Acquire("ttyUSB0", h) == UpdateLock::Result::Taken ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    UpdateLock lock;
    std::string holder;
    EXPECT_EQ(lock.Acquire("ttyUSB0", holder), UpdateLock::Result::Held);
    EXPECT_NE(holder.find("(pid " + std::to_string(child) + ")"), std::string::npos) << holder;
    // Seen from outside without taking it, with the holder's pid.
    const auto running = RunningUpdates();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, child);
    EXPECT_TRUE(UpdateLockHeld("ttyUSB0", holder));
    EXPECT_FALSE(UpdateLockHeld("ttyUSB1", holder));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(lock.Acquire("ttyUSB0", holder), UpdateLock::Result::Taken);
    close(ready[0]);
    close(ready[1]);
}

// With neither folder of the user's own usable, the lock is refused with both
// reasons: a run never goes on unlocked.
TEST_F(UpdateLockTest, NoLockInAFolderOthersMayWrite) {
    chmod(dir.c_str(), 0777);
    chmod(state.c_str(), 0777);
    std::filesystem::create_directories(state / "nimbra-update");
    chmod((state / "nimbra-update").c_str(), 0777);
    UpdateLock lock;
    std::string why;
    EXPECT_EQ(lock.Acquire("pts-7", why), UpdateLock::Result::Unavailable);
    EXPECT_NE(why.find("others may write to it"), std::string::npos) << why;
    EXPECT_NE(why.find((state / "nimbra-update").string() + ": others may use it"), std::string::npos) << why;
}

// A runtime folder that another user could have made first, or that leads
// elsewhere, is left for the user's state folder; the lock there is as exclusive.
TEST_F(UpdateLockTest, ARefusedRuntimeFolderGivesWayToTheStateFolder) {
    const auto elsewhere = dir.parent_path() / (dir.filename().string() + "-elsewhere");
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"open to others", [&] { chmod(dir.c_str(), 0777); }},
        {"a link", [&] {
             std::filesystem::remove_all(dir);
             std::filesystem::create_directories(elsewhere);
             chmod(elsewhere.c_str(), 0700);
             std::filesystem::create_directory_symlink(elsewhere, dir);
         }},
        {"a plain file", [&] {
             std::filesystem::remove_all(dir);
             std::ofstream(dir.string()) << "x";
         }},
        // As root (CI): a folder that belongs to another user.
        {"another user's", [&] {
             if (geteuid() == 0 && chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        chmod(dir.c_str(), 0700);
        c.spoil();
        if (std::string(c.name) == "another user's" && geteuid() != 0) continue;  // needs root to give it away
        UpdateLock first, second;
        std::string holder;
        ASSERT_EQ(first.Acquire("logger-4660", holder), UpdateLock::Result::Taken) << holder;
        EXPECT_EQ(LockFiles(state / "nimbra-update"), std::vector<std::string>{"nimbra-update-logger-4660.lock"});
        EXPECT_EQ(second.Acquire("logger-4660", holder), UpdateLock::Result::Held);
        EXPECT_EQ(holder, "core_host_tests (pid " + std::to_string(getpid()) + ")");
        first.Release();
        EXPECT_TRUE(LockFiles(state / "nimbra-update").empty()) << "the file goes with the lock";
        std::filesystem::remove(dir);
        std::filesystem::remove_all(elsewhere);
    }
}

// The lock is the logger's: its serial number, whatever device name its port has
// today; without one, its device.
TEST_F(UpdateLockTest, NamedAfterTheLoggerAndGoneWhenReleased) {
    EXPECT_EQ(LoggerLockKey(0x1234, 3), "logger-4660");
    setenv("NIMBRA_VIRTUAL_BUS", dir.c_str(), 1);
    EXPECT_EQ(LoggerLockKey(0, 3), "COM3");  // no such entry: the port's name
    unsetenv("NIMBRA_VIRTUAL_BUS");
    {
        UpdateLock lock;
        std::string holder;
        ASSERT_EQ(lock.Acquire(LoggerLockKey(0x1234, 3), holder), UpdateLock::Result::Taken);
        EXPECT_EQ(LockFiles(dir), std::vector<std::string>{"nimbra-update-logger-4660.lock"});
    }
    EXPECT_TRUE(LockFiles(dir).empty());
}

TEST_F(UpdateLockTest, TwoNamesOfOneDeviceShareTheKey) {
    const auto device = dir / "device";
    { std::ofstream(device.string()) << ""; }
    std::filesystem::create_symlink(device, dir / "COM3");
    EXPECT_EQ(UpdateLockKey((dir / "COM3").string(), "COM3"), UpdateLockKey(device.string(), "x"));
    EXPECT_EQ(UpdateLockKey((dir / "missing").string(), "COM9"), "COM9");
}

}  // namespace
}  // namespace nimbra
