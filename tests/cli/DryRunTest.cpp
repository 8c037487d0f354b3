// nimbra-update --check against a simulated logger: it must report what an update
// would do and write nothing, neither to the logger nor into the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "simulator/Simulator.h"
#include "ChildProgram.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nimbra::sim::Simulator;

namespace {

using Result = nimbra::testsupport::ProgramResult;

// Name, size and modification time of every entry of a folder.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> Listing(const fs::path& dir) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> entries;
    for (const auto& e : fs::directory_iterator(dir))
        entries[e.path().filename().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    return entries;
}

class DryRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        data_ = root_ / "data";
        fs::create_directories(data_);
        ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
        WriteMng("#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n");
        setenv("NIMBRA_VIRTUAL_BUS", (root_ / "bus").c_str(), 1);
        // The update lock and the record of unfinished writes of this test's own.
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    }

    void WriteMng(const std::string& text) { std::ofstream(data_ / "UpDateMng.txt", std::ios::binary) << text; }

    void StartSim(nimbra::sim::LoggerConfig logger) {
        nimbra::sim::SimConfig cfg;
        cfg.busDir = (root_ / "bus").string();
        logger.com = 3;
        cfg.loggers.push_back(logger);
        sim_ = std::make_unique<Simulator>(cfg);
        ASSERT_EQ(sim_->Start(), 0);
        flashBefore_ = sim_->Flash(0);
    }

    Result Run(const std::string& args) {
        return nimbra::testsupport::RunCommand(std::string(NIMBRA_UPDATE_EXE) + " --dir '" + data_.string() + "' " +
                                               args);
    }

    // The simulator's evidence of a run that wrote nothing: only the command
    // link's status and version queries, no boot loader, no reset, no
    // network-module request; the flash and the module store untouched.
    void ExpectLoggerUntouched() {
        ASSERT_TRUE(sim_);
        const std::regex allowed(
            R"(.*(plugged in: |normal firmware started \(boot 1[;)]|fault link-|)"
            R"(command link: ((rx|tx) (EBSTS|RUINF)|receive failure)).*)");
        for (const auto& line : sim_->Transcript(0)) EXPECT_TRUE(std::regex_match(line, allowed)) << line;
        EXPECT_EQ(sim_->GetStats(0).bytesToDevice, 0u);
        EXPECT_EQ(sim_->BootCount(0), 1);
        EXPECT_TRUE(sim_->NetRecords(0).empty());
        EXPECT_EQ(sim_->Flash(0), flashBefore_);
    }

    nimbra::testsupport::TempDir tmp_{"nudry"};
    const fs::path root_ = tmp_.path();
    fs::path data_;
    std::unique_ptr<Simulator> sim_;
    std::vector<std::uint8_t> flashBefore_;
};

TEST_F(DryRunTest, ReportsWhatWouldBeRewrittenAndWritesNothing) {
    nimbra::sim::LoggerConfig logger;
    logger.firmVer = "1.30";
    logger.netVer = "2.00";
    StartSim(logger);
    const auto before = Listing(data_);

    Result plain = Run("--check --lang en");
    EXPECT_EQ(plain.exit, 0) << plain.out;
    for (const char* expected : {
             "Versions on the logger: main firmware 1.30, network module 2.00",
             "UpDateMng.txt: main firmware 1.31 (#F#)",
             "UpdateType = 3",
             "would rewrite main firmware from " ,
             "the logger has 1.30, UpDateMng.txt asks for 1.31 (#F#)",
             "would rewrite network-module firmware from ",
             "Nimbra_809.imf (the image for serial number 0x00001234)",
             "asks for 2.01 (#P#",
             "leaves alone web content: #W# is OFF",
             "Nothing was written.",
         })
        EXPECT_NE(plain.out.find(expected), std::string::npos) << expected << "\n" << plain.out;

    Result json = Run("--check --json");
    EXPECT_EQ(json.exit, 0) << json.out;
    std::string check, outcome;
    std::string line;
    for (char c : json.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        ASSERT_TRUE(line.size() >= 2 && line.front() == '{' && line.back() == '}') << line;
        if (line.find("\"event\":\"check\"") != std::string::npos) check = line;
        if (line.find("\"event\":\"outcome\"") != std::string::npos) outcome = line;
        line.clear();
    }
    for (const char* expected : {"\"serial\":4660", "\"com\":3", "\"logger\":{\"firmware\":\"1.30\",\"network\":\"2.00\"}",
                                 "\"firmware\":\"1.31\"", "\"updateType\":3", "\"netImage\":809",
                                 "{\"part\":\"main-firmware\",\"rewrite\":true,", "\"readable\":true",
                                 "{\"part\":\"web-content\",\"rewrite\":false,"})
        EXPECT_NE(check.find(expected), std::string::npos) << expected << "\n" << check;
    EXPECT_NE(outcome.find("\"exit\":0"), std::string::npos) << outcome;

    // Nothing written: no converted image, no run log, no other file, and the
    // logger saw queries only.
    EXPECT_EQ(Listing(data_), before);
    ExpectLoggerUntouched();
    const auto transcript = sim_->Transcript(0);
    EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(),
                            [](const std::string& l) { return l.find("command link: rx RUINF") != std::string::npos; }));
}

// What the check concludes in the other situations an update meets, and the
// exit code the update would end with.
TEST_F(DryRunTest, OutcomesOfTheCheck) {
    struct Case {
        const char* name;
        std::uint32_t serial;
        const char* ac;
        const char* firmVer;
        const char* mng;
        const char* removeFile;
        const char* fault;
        int exit;
        std::vector<const char*> expected;  // in the JSON output
    };
    const std::string upToDate = "#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
    const std::string overLongLine = std::string(2000, '#') + "\r\n";
    const std::vector<Case> cases = {
        {"up to date", 0x1234, "1", "1.31", "#F#:1.31\r\n#N#:2.00\r\n#P#:2.00\r\n#W#:OFF\r\n", nullptr, nullptr, 0,
         {"\"updateType\":0", "\"result\":\"success\""}},
        // Bits 17..23 of the serial number 0x39 select the 810 image.
        {"serial selects image 810", (0x39u << 17) | 0x1234u, "1", "1.31", upToDate.c_str(), nullptr, nullptr, 0,
         {"\"updateType\":2", "\"netImage\":810", "Nimbra_810.imf\",\"readable\":true"}},
        {"web content always sent unless OFF", 0x1234, "1", "1.31", "#F#:1.31\r\n#N#:2.00\r\n#P#:2.00\r\n#W#:2.00\r\n",
         nullptr, nullptr, 0, {"\"updateType\":4", "{\"part\":\"web-content\",\"rewrite\":true,"}},
        {"image missing", 0x1234, "1", "1.30", upToDate.c_str(), "Nimbra_809.imf", nullptr, 7,
         {"Nimbra_809.imf\",\"readable\":false", "\"result\":\"file-missing\""}},
        {"on battery", 0x1234, "0", "1.30", upToDate.c_str(), nullptr, nullptr, 5, {"\"result\":\"no-ac-adapter\""}},
        // No answer to the version query: the update would rewrite everything as a
        // recovery; the image is chosen only afterwards.
        {"versions not reported", 0x1234, "1", "1.30", upToDate.c_str(), nullptr, "link-recv:cmd=RUINF,times=0", 6,
         {"\"updateType\":-1", "{\"part\":\"main-firmware\",\"rewrite\":true,", "Nimbra.hex\",\"readable\":true",
          "{\"part\":\"network-firmware\",\"rewrite\":true,\"reason\"", "\"result\":\"version-check-failed\""}},
        // Refused, the file would end the update before the logger is asked anything.
        {"update-management file refused", 0x1234, "1", "1.30", overLongLine.c_str(), nullptr, nullptr, 7,
         {"\"result\":\"file-missing\"", "[UpDateMng] Refused "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteMng(c.mng);
        if (c.removeFile) fs::remove(data_ / c.removeFile);
        nimbra::sim::LoggerConfig logger;
        logger.serial = c.serial;
        logger.ac = c.ac;
        logger.firmVer = c.firmVer;
        logger.netVer = "2.00";
        if (c.fault) logger.faults.push_back(c.fault);
        StartSim(logger);
        const auto before = Listing(data_);
        Result r = Run("--check --json");
        EXPECT_EQ(r.exit, c.exit) << r.out;
        for (const char* e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
        EXPECT_EQ(Listing(data_), before);
        ExpectLoggerUntouched();
        sim_.reset();
        if (c.removeFile) {
            ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
        }
    }
}

TEST_F(DryRunTest, NoLoggerConnected) {
    Result r = Run("--check --json");
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_NE(r.out.find("\"result\":\"no-logger\""), std::string::npos) << r.out;
}

// The dry run takes the files as the update will (the HEX converted in memory, the
// images read and placed) and ends with the code the update ends with: both refuse
// here, and neither touches the logger.
TEST_F(DryRunTest, FilesAreCheckedAsTheUpdateTakesThem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string reason;  // in the check's output
    };
    const std::vector<Case> cases = {
        {"a HEX record with a bad checksum",
         [](const fs::path& d) { std::ofstream(d / "Nimbra.hex") << ":10000000000102030405060708090A0B0C0D0E0F00\n:00000001FF\n"; },
         "Nimbra.hex line 1: bad checksum"},
        {"HEX data beyond the flash",
         [](const fs::path& d) { std::ofstream(d / "Nimbra.hex") << ":020000040008F2\n:0100000001FE\n:00000001FF\n"; },
         "lies beyond the 512 KiB flash"},
        {"a folder where the image goes", [](const fs::path& d) { fs::create_directories(d / "Nimbra.bin" / "x"); },
         "Nimbra.bin cannot be written: a folder stands at its name"},
        {"an empty module image", [](const fs::path& d) { std::ofstream(d / "Nimbra_809.imf", std::ios::trunc); },
         "Nimbra_809.imf: empty"},
        {"an empty web image", [](const fs::path& d) { std::ofstream(d / "Nimbra.img", std::ios::trunc); },
         "Nimbra.img: empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_ / "Nimbra.bin");
        ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
        WriteMng("#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:ON\r\n");
        c.spoil(data_);
        nimbra::sim::LoggerConfig logger;
        logger.firmVer = "1.30";
        logger.netVer = "2.00";
        StartSim(logger);
        const auto before = Listing(data_);
        const Result check = Run("--check --lang en");
        EXPECT_EQ(check.exit, 7) << check.out;
        EXPECT_NE(check.out.find(c.reason), std::string::npos) << check.out;
        EXPECT_NE(check.out.find("Check failed: a file the update would use cannot be used"), std::string::npos)
            << check.out;
        EXPECT_EQ(Listing(data_), before);
        ExpectLoggerUntouched();
        // The update meets the same and ends the same way, before the logger is written.
        const Result update = Run("--lang en");
        EXPECT_EQ(update.exit, check.exit) << update.out;
        EXPECT_EQ(sim_->Flash(0), flashBefore_);
        EXPECT_TRUE(sim_->NetRecords(0).empty());
        sim_.reset();
    }
    fs::remove_all(data_ / "Nimbra.bin");
}

// A firmware path longer than the library's 260 bytes (in its code page, UTF-8
// here) is refused by the check and by the update alike, before the logger is
// touched, with the path, its length and what to do; one of 260 bytes passes.
TEST_F(DryRunTest, AFirmwarePathTooLongForTheLibraryIsRefusedByCheckAndUpdate) {
    nimbra::sim::LoggerConfig logger;
    logger.firmVer = "1.30";
    logger.netVer = "2.01";
    StartSim(logger);
    const std::string tail = "/Nimbra.hex";
    for (std::size_t length : {std::size_t{261}, std::size_t{267}, std::size_t{260}}) {
        SCOPED_TRACE(length);
        // Two folder names: one alone may not exceed 255 bytes.
        const fs::path first = data_ / std::string(100, 'a');
        const std::size_t rest = length - tail.size() - first.string().size() - 1;
        const fs::path deep = first / std::string(rest, 'b');
        fs::create_directories(deep);
        ASSERT_EQ((deep / "Nimbra.hex").string().size(), length);
        ASSERT_EQ(nimbra::sim::WriteSamples(deep.string(), {}), 0);
        std::ofstream(deep / "UpDateMng.txt", std::ios::binary) << "#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
        const auto run = [&](const std::string& args) {
            return nimbra::testsupport::RunCommand(std::string(NIMBRA_UPDATE_EXE) + " --dir '" + deep.string() + "' " + args);
        };
        const Result check = run("--check --lang en");
        if (length == 260) {
            EXPECT_EQ(check.exit, 0) << check.out;
            fs::remove_all(first);
            continue;
        }
        const std::string said = (deep / "Nimbra.hex").string() + " cannot be passed to the update library: its path is " +
                                 std::to_string(length) + " bytes long in this system's code page (UTF-8)";
        EXPECT_EQ(check.exit, 7) << check.out;
        EXPECT_NE(check.out.find(said), std::string::npos) << check.out;
        ExpectLoggerUntouched();
        const Result update = run("--lang en");
        EXPECT_EQ(update.exit, 7) << update.out;
        EXPECT_NE(update.out.find(said), std::string::npos) << update.out;
        EXPECT_FALSE(fs::exists(deep / "Nimbra.bin"));
        ExpectLoggerUntouched();
        fs::remove_all(first);
    }
}

// What the logger reports is shown escaped, as --list shows it: it cannot forge a
// line of the check's own.
TEST_F(DryRunTest, TheLoggersVersionIsShownEscaped) {
    nimbra::sim::LoggerConfig logger;
    logger.firmVer = "1.30\x1b[2J\nCheck done: nothing would be rewritten";
    StartSim(logger);
    const Result r = Run("--check --lang en");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nCheck done: nothing would be rewritten"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main firmware 1.30\\x1b[2J\\x0aCheck done: nothing would be rewritten"), std::string::npos)
        << r.out;
}

// While another update of the logger runs (its lock held), the check says so and
// ends as that update would: 13.
TEST_F(DryRunTest, AnUpdateUnderWayIsReported) {
    StartSim({});
    const int fd = open((root_ / "bus" / "nimbra-update-logger-4660.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string holder = "nimbra-update (pid " + std::to_string(getpid()) + ")\n";
    ASSERT_EQ(write(fd, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
    const Result r = Run("--check --lang en");
    close(fd);
    EXPECT_EQ(r.exit, 13) << r.out;
    EXPECT_NE(r.out.find("another update of this logger is running: nimbra-update (pid " + std::to_string(getpid())),
              std::string::npos)
        << r.out;
    ExpectLoggerUntouched();
}

}  // namespace
