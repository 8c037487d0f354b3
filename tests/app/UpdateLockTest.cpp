// The whole-update lock on real files: one holder at a time, the holder named, a
// dead holder's lock free again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppHelpers.h"
#include "UpdateLock.h"

namespace nimbra {
namespace {

// Gives each test an empty 0700 folder of its own as XDG_RUNTIME_DIR. The pid in its name keeps
// test processes running at once apart. The remove_all before creating clears what a stopped run
// with the same pid left.
class UpdateLockTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::path("/tmp") / ("nlock-" + std::to_string(getpid()));
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        chmod(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(dir);
    }
};

// Locks are per key: a second taker of pts-7 is refused and told who holds it, here this same
// process. pts-8 is taken independently, and Release frees pts-7 for the next taker.
TEST_F(UpdateLockTest, OneHolderAtATimeAndItIsNamed) {
    UpdateLock first, second, other;
    std::string holder;
    ASSERT_EQ(first.Acquire("pts-7", holder), UpdateLock::Result::Taken);
    EXPECT_EQ(second.Acquire("pts-7", holder), UpdateLock::Result::Held);
    EXPECT_EQ(holder, "app_host_tests (pid " + std::to_string(getpid()) + ")");
    // Another logger has a lock of its own.
    EXPECT_EQ(other.Acquire("pts-8", holder), UpdateLock::Result::Taken);
    first.Release();
    EXPECT_EQ(second.Acquire("pts-7", holder), UpdateLock::Result::Taken);
}

// The child takes the lock, reports through the pipe, and waits in pause so that it holds the lock
// until killed. After SIGKILL and waitpid, with no Release ever called, the lock is free again.
TEST_F(UpdateLockTest, ADeadHolderFreesIt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        UpdateLock lock;
        std::string h;
        const char ok = lock.Acquire("ttyUSB0", h) == UpdateLock::Result::Taken ? '1' : '0';
        // _exit ends the child without running atexit handlers or static destructors copied from
        // the test process.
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
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(lock.Acquire("ttyUSB0", holder), UpdateLock::Result::Taken);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(UpdateLockTest, NoLockInAFolderOthersMayWrite) {
    chmod(dir.c_str(), 0777);
    UpdateLock lock;
    std::string why;
    EXPECT_EQ(lock.Acquire("pts-7", why), UpdateLock::Result::Unavailable);
    EXPECT_NE(why.find("others may write to it"), std::string::npos) << why;
}

// A symlink and its target give one key. A path that does not exist falls back to the name given,
// here COM9.
TEST_F(UpdateLockTest, TwoNamesOfOneDeviceShareTheKey) {
    const auto device = dir / "device";
    { std::ofstream(device.string()) << ""; }
    std::filesystem::create_symlink(device, dir / "COM3");
    EXPECT_EQ(UpdateLockKey((dir / "COM3").string(), "COM3"), UpdateLockKey(device.string(), "x"));
    EXPECT_EQ(UpdateLockKey((dir / "missing").string(), "COM9"), "COM9");
}

}  // namespace
}  // namespace nimbra
