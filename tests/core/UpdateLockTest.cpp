// The whole-update lock on real files and real processes: one holder at a time,
// the holder named, a dead holder's lock free again, one place whatever the
// environment or the user.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <grp.h>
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
    // The bus folder stands for the device every run of its loggers sees.
    std::filesystem::path dir = std::filesystem::path("/tmp") / ("nlock-" + std::to_string(getpid()));
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        chmod(dir.c_str(), 0700);
        setenv("NIMBRA_VIRTUAL_BUS", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NIMBRA_VIRTUAL_BUS");
        std::filesystem::remove_all(dir);
    }
    std::vector<std::string> LockFiles(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().extension() == ".lock") names.push_back(e.path().filename().string());
        return names;
    }
    // A real process of its own that takes `key` as user `uid` (-1: this one) with
    // the environment `env` ("NAME=value", "-NAME" to remove) and holds it until
    // killed; its pid, once it has the lock.
    pid_t HoldInChild(const std::string& key, long uid, const std::vector<std::string>& env) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            for (const auto& e : env) {
                if (e[0] == '-') unsetenv(e.c_str() + 1);
                else putenv(const_cast<char*>(e.c_str()));
            }
            if (uid >= 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
                _exit(2);
            UpdateLock lock;
            std::string h;
            const char ok = lock.Acquire(key, h) == UpdateLock::Result::Taken ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        const bool taken = read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        if (!taken) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        return child;
    }
    static void End(pid_t child) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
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

// One lock whatever the caller's environment says: runs with different runtime
// folders (one relative, which XDG says to ignore), without HOME, or with sudo's
// variables all meet the same lock, and none makes a folder where it was started.
TEST_F(UpdateLockTest, OnePlaceWhateverTheEnvironment) {
    const auto here = std::filesystem::current_path();
    const auto cwd = dir.parent_path() / (dir.filename().string() + "-cwd");
    std::filesystem::create_directories(cwd);
    std::filesystem::current_path(cwd);
    const pid_t first = HoldInChild("logger-4660", -1, {"XDG_RUNTIME_DIR=" + dir.string() + "-a"});
    ASSERT_GT(first, 0);
    const std::vector<std::vector<std::string>> others = {
        {"XDG_RUNTIME_DIR=run"},
        {"-XDG_RUNTIME_DIR", "-XDG_STATE_HOME", "-HOME"},
        {"SUDO_USER=nobody", "SUDO_UID=65534", "SUDO_GID=65534", "-XDG_RUNTIME_DIR"},
    };
    for (const auto& env : others) {
        SCOPED_TRACE(env[0]);
        EXPECT_EQ(HoldInChild("logger-4660", -1, env), -1) << "a second holder";
    }
    UpdateLock lock;
    std::string holder;
    EXPECT_EQ(lock.Acquire("logger-4660", holder), UpdateLock::Result::Held);
    EXPECT_EQ(holder, "core_host_tests (pid " + std::to_string(first) + ")");
    EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "a relative runtime folder is not made";
    End(first);
    EXPECT_EQ(lock.Acquire("logger-4660", holder), UpdateLock::Result::Taken);
    std::filesystem::current_path(here);
    std::filesystem::remove_all(cwd);
}

// Another user's run holds the lock: named like any holder, although its file
// cannot be opened for writing; a file another user's dead run left is in the way,
// and the refusal says what to do.
TEST_F(UpdateLockTest, AnotherUsersLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two other users";
    chmod(dir.c_str(), 01777);  // every user may lock there, none take another's file
    const pid_t theirs = HoldInChild("logger-4660", 65534, {});
    ASSERT_GT(theirs, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "nimbra-update-logger-4660.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by all, so that others can name the holder";
    int asked[2];
    ASSERT_EQ(pipe(asked), 0);
    const pid_t mine = fork();
    if (mine == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65533, 65533, 65533) != 0 || setresuid(65533, 65533, 65533) != 0)
            _exit(2);
        UpdateLock lock;
        std::string holder;
        const auto r = lock.Acquire("logger-4660", holder);
        const std::string said = std::to_string(static_cast<int>(r)) + " " + holder;
        if (write(asked[1], said.data(), said.size()) < 0) _exit(1);
        _exit(0);
    }
    close(asked[1]);
    char buffer[512] = {};
    const ssize_t n = read(asked[0], buffer, sizeof buffer - 1);
    close(asked[0]);
    waitpid(mine, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer), std::to_string(static_cast<int>(UpdateLock::Result::Held)) +
                                        " core_host_tests (pid " + std::to_string(theirs) + ")");
    End(theirs);

    // Its run died without removing the file: whoever is not its owner (nor root)
    // cannot take it over.
    std::ofstream(dir / "nimbra-update-logger-4661.lock") << "nimbra-update (pid 1)\n";
    ASSERT_EQ(chown((dir / "nimbra-update-logger-4661.lock").c_str(), 65534, 65534), 0);
    chmod((dir / "nimbra-update-logger-4661.lock").c_str(), 0644);
    ASSERT_EQ(pipe(asked), 0);
    const pid_t again = fork();
    if (again == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65533, 65533, 65533) != 0 || setresuid(65533, 65533, 65533) != 0)
            _exit(2);
        UpdateLock lock;
        std::string holder;
        const auto r = lock.Acquire("logger-4661", holder);
        const std::string said = std::to_string(static_cast<int>(r)) + " " + holder;
        if (write(asked[1], said.data(), said.size()) < 0) _exit(1);
        _exit(0);
    }
    close(asked[1]);
    std::fill(std::begin(buffer), std::end(buffer), '\0');
    ASSERT_GT(read(asked[0], buffer, sizeof buffer - 1), 0);
    close(asked[0]);
    waitpid(again, nullptr, 0);
    EXPECT_EQ(std::string(buffer), std::to_string(static_cast<int>(UpdateLock::Result::Unavailable)) + " " +
                                        (dir / "nimbra-update-logger-4661.lock").string() +
                                        ": Permission denied (no run holds it: remove it, with sudo if it is another "
                                        "user's, then start again)");
}

// Without a virtual bus the lock is the system's device-lock folder's, the same
// for every user and every environment.
TEST_F(UpdateLockTest, RealDevicesLockInTheSystemsFolder) {
    unsetenv("NIMBRA_VIRTUAL_BUS");
    std::string why;
    const std::string folder = UpdateLockFolder(true, &why);
    ASSERT_FALSE(folder.empty()) << why;
    EXPECT_TRUE(folder == "/run/lock" || folder == "/var/lock" || folder == "/tmp") << folder;
    const std::string key = "nimbra-test-" + std::to_string(getpid());
    {
        UpdateLock lock;
        std::string holder;
        ASSERT_EQ(lock.Acquire(key, holder), UpdateLock::Result::Taken) << holder;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        UpdateLock second;
        EXPECT_EQ(second.Acquire(key, holder), UpdateLock::Result::Held);
        unsetenv("XDG_RUNTIME_DIR");
        EXPECT_TRUE(std::filesystem::exists(folder + "/nimbra-update-" + key + ".lock"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/nimbra-update-" + key + ".lock"));
    // A bus that is not there has no lock: refused, with the reason.
    setenv("NIMBRA_VIRTUAL_BUS", (dir / "gone").c_str(), 1);
    UpdateLock lock;
    std::string holder;
    EXPECT_EQ(lock.Acquire("logger-4660", holder), UpdateLock::Result::Unavailable);
    EXPECT_EQ(holder, (dir / "gone").string() + ": not a folder");
}

// The lock is the logger's: its serial number, whatever device name its port has
// today; without one, its device.
TEST_F(UpdateLockTest, NamedAfterTheLoggerAndGoneWhenReleased) {
    EXPECT_EQ(LoggerLockKey(0x1234, 3), "logger-4660");
    EXPECT_EQ(LoggerLockKey(0, 3), "COM3");  // no such entry: the port's name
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
