// The run log of real runs through the library's C header: where it lands and what
// KorvatSarnUpdate_GetLogPath says, against the simulated logger (fast mode).
#include "flashlib/KorvatSarnUpdate.h"
#include "simulator/Simulator.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using nimbra::testsupport::TempDir;

namespace {

const char* const kProduct = "Korvat USB-UART Controller";
const char* const kSerial = "0001";

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The probe copied away from the build's folder finds the libraries there: the
// programs look beside themselves only.
std::string ProbeCommand(const std::string& probe) {
    // The test binary's own folder, read through /proc/self/exe, is where the build put the shared
    // libraries; the path is single-quoted so the shell passes it as one word.
    return "LD_LIBRARY_PATH='" + fs::read_symlink("/proc/self/exe").parent_path().string() + "' " + probe;
}

// The buffer starts as "unset" so a call that copies nothing shows up, and the length check holds
// only when the whole path fitted in 4096 bytes.
std::string LogPathOfThisThread() {
    char buffer[4096] = "unset";
    const int n = KorvatSarnUpdate_GetLogPath(buffer, sizeof buffer);
    EXPECT_EQ(n, static_cast<int>(std::string(buffer).size()));
    return buffer;
}

TEST(RunLogUpdate, ASymlinkBesideTheProgramIsReplacedAndGetLogPathNamesTheLog) {
    constexpr int kCom = 161;
    TempDir tmp("nrlu");
    ASSERT_FALSE(tmp.path().empty());
    // The library and the simulator meet on the same bus folder: this variable and config.busDir
    // both name tmp/bus.
    ASSERT_EQ(setenv("NIMBRA_VIRTUAL_BUS", (tmp / "bus").c_str(), 1), 0);
    fs::create_directory(tmp / "fw");
    nimbra::sim::SampleOptions samples;
    ASSERT_EQ(nimbra::sim::WriteSamples(tmp / "fw", samples), 0);
    nimbra::sim::SimConfig config;
    config.busDir = tmp / "bus";
    nimbra::sim::LoggerConfig logger;
    logger.com = kCom;
    logger.productId = 0x0d5e;
    config.loggers.push_back(logger);
    auto sim = std::make_unique<nimbra::sim::Simulator>(config);
    ASSERT_EQ(sim->Start(), 0);

    // The test binary stands in for the program, so the log for COM 161 is expected beside it; an
    // old log is removed first because create_symlink fails on an existing name.
    const std::string log = fs::read_symlink("/proc/self/exe").parent_path() / "FlightMsg_161.txt";
    fs::remove(log);
    std::ofstream(tmp / "victim") << "precious";
    fs::create_symlink(tmp / "victim", log);

    // Status is kept per thread: a fresh thread has run nothing, so even a null buffer gets -1.
    std::thread([] { EXPECT_EQ(KorvatSarnUpdate_GetLogPath(nullptr, 0), -1); }).join();  // no status yet

    const std::string hex = tmp / "fw/Nimbra.hex";
    ASSERT_EQ(KorvatSarnUpdate(hex.c_str(), kCom, kProduct, kSerial, 512, 1), 0);

    EXPECT_EQ(LogPathOfThisThread(), log);
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadText(tmp / "victim"), "precious");
    const std::string text = ReadText(log);
    EXPECT_EQ(text.rfind("Port Open(9600)\r\n", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("Verify(Success)\r\nFirmware Update Success !!\r\n")) << text;

    // Cut to the buffer, NUL-terminated; the result is the whole length.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    // With 5 bytes, 4 characters of the path and a NUL are copied, while the result is still the
    // full length, so a caller can size a second call from it.
    EXPECT_EQ(KorvatSarnUpdate_GetLogPath(small, sizeof small), static_cast<int>(log.size()));
    EXPECT_EQ(std::string(small), log.substr(0, 4));

    // A run that writes no log (the file name is neither hex nor bin) leaves no path.
    const std::string txt = tmp / "fw/Nimbra.txt";
    // Every run replaces its thread's status, so a run that writes no log also clears the previous
    // path.
    EXPECT_EQ(KorvatSarnUpdate(txt.c_str(), kCom, kProduct, kSerial, 512, 1), -2);
    EXPECT_EQ(LogPathOfThisThread(), "");

    // The log lies in the build folder, outside the temp folder, so it is removed by hand once the
    // simulator has stopped.
    sim.reset();
    fs::remove(log);
}

TEST(RunLogUpdate, AProgramFolderThatCannotBeWrittenSendsTheLogToTheStateFolder) {
    TempDir tmp("nrlu");
    ASSERT_FALSE(tmp.path().empty());
    fs::create_directory(tmp / "prog");
    // The probe is copied into the temp folder because it deletes its own file and folder before
    // the run.
    fs::copy_file(RUNLOG_PROBE, tmp / "prog/probe");
    // The bad checksum makes the conversion fail, so the run returns -3 and still writes a log.
    std::ofstream(tmp / "bad.hex") << ":0100000000FE\n:00000001FF\n";  // checksum wrong
    ASSERT_EQ(setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1), 0);

    const std::string command = ProbeCommand(tmp / "prog/probe") + " " + tmp / "bad.hex" + " 162";
    std::FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[4096] = "";
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    EXPECT_EQ(pclose(out), 0);
    // The variable is unset before the assertion so that a failure cannot leave it set for later
    // tests.
    unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(got);

    const std::string log = tmp / "state/nimbra-update/FlightMsg_162.txt";
    // The probe prints result, length and path, so this line checks that the length matches the
    // path.
    EXPECT_EQ(std::string(line), "-3 " + std::to_string(log.size()) + " " + log + "\n");
    EXPECT_EQ(ReadText(log).rfind("INTEL HEX FILE CONVERT ERR(", 0), 0u) << ReadText(log);
    struct stat st {};
    ASSERT_EQ(stat((tmp / "state/nimbra-update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Neither the program's folder nor the state folder takes the log: the run says
// where it could not go.
TEST(RunLogUpdate, ALogThatGoesNowhereSaysWhere) {
    TempDir tmp("nrlu");
    ASSERT_FALSE(tmp.path().empty());
    fs::create_directory(tmp / "prog");
    fs::copy_file(RUNLOG_PROBE, tmp / "prog/probe");
    std::ofstream(tmp / "bad.hex") << ":0100000000FE\n:00000001FF\n";  // checksum wrong
    // A regular file in place of XDG_STATE_HOME stops the state folder from being made, so neither
    // place takes the log.
    std::ofstream(tmp / "state") << "a file where the state folder's parent should be";
    ASSERT_EQ(setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1), 0);

    const std::string command = ProbeCommand(tmp / "prog/probe") + " " + tmp / "bad.hex" + " 163";
    std::FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[4096] = "", problem[4096] = "";
    const bool got = std::fgets(line, sizeof line, out) != nullptr && std::fgets(problem, sizeof problem, out);
    EXPECT_EQ(pclose(out), 0);
    unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(got);

    // A log that went nowhere gives length 0 and an empty path.
    EXPECT_EQ(std::string(line), "-3 0 \n");
    const std::string text = problem;
    // Only the prefix is checked, because the reason after it comes from the system.
    EXPECT_EQ(text.rfind("FlightMsg_163.txt could be written neither in " + tmp / "prog" + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(" nor in " + tmp / "state/nimbra-update"), std::string::npos) << text;
}

}  // namespace
