// nimbra-update end to end: the program runs as a child against a simulated
// logger on its own virtual bus, and the test reads its output, its exit code
// and the simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Simulator.h"
#include "ChildProgram.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nimbra::sim::Simulator;

namespace {

std::vector<unsigned char> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Result = nimbra::testsupport::ProgramResult;

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        data_ = root_ / "data";
        fs::create_directories(data_);
        ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
        // Versions of the shipped files; web content left alone, so that an
        // up-to-date logger needs nothing.
        std::ofstream(data_ / "UpDateMng.txt") << "#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
        setenv("NIMBRA_VIRTUAL_BUS", (root_ / "bus").c_str(), 1);
        // The update lock and the log socket live here, apart from other runs.
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        // The record of unfinished writes and the run log's fallback, of this test's own.
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    }
    void TearDown() override {
        sim_.reset();
    }

    void StartSim(std::vector<std::string> faults = {}, std::string firmVer = "1.30") {
        nimbra::sim::SimConfig cfg;
        cfg.busDir = (root_ / "bus").string();
        nimbra::sim::LoggerConfig logger;
        logger.com = 3;
        logger.firmVer = std::move(firmVer);
        logger.netVer = "2.00";
        logger.faults = std::move(faults);
        cfg.loggers.push_back(logger);
        sim_ = std::make_unique<Simulator>(cfg);
        ASSERT_EQ(sim_->Start(), 0);
    }

    Result Run(std::vector<std::string> args) {
        std::string cmd = std::string(NIMBRA_UPDATE_EXE) + " --dir '" + data_.string() + "'";
        for (const auto& a : args) cmd += " " + a;
        return nimbra::testsupport::RunCommand(cmd);
    }

    // Runs the program as a child and hands each line of its output to `onLine`
    // as it comes (with the child's pid), so that a test can act at a given step.
    Result Spawn(std::vector<std::string> args, const std::function<void(const std::string&, pid_t)>& onLine) {
        std::vector<std::string> argv = {NIMBRA_UPDATE_EXE, "--dir", data_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        int fds[2];
        Result r;
        if (pipe(fds) != 0) return r;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[4096];
        while (std::fgets(line, sizeof line, in)) {
            r.out += line;
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            if (onLine) onLine(l, pid);
        }
        std::fclose(in);
        int status = 0;
        waitpid(pid, &status, 0);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    std::string WriteUpDateMng(const std::string& text) {
        std::ofstream(data_ / "UpDateMng.txt") << text;
        return text;
    }

    int TranscriptCount(const std::string& what) const {
        int n = 0;
        for (const auto& l : sim_->Transcript(0))
            if (l.find(what) != std::string::npos) ++n;
        return n;
    }

    // The boot-mode line (latch bit 1) as the last latch write that touched it left it.
    bool BootLineHigh() const {
        bool high = false;
        for (const auto& l : sim_->Transcript(0)) {
            const auto at = l.find("gpio latch mask=");
            if (at == std::string::npos || l.find("refused") != std::string::npos) continue;
            unsigned mask = 0, value = 0;
            if (std::sscanf(l.c_str() + at, "gpio latch mask=%4X value=%4X", &mask, &value) != 2) continue;
            if (mask & 2) high = (value & 2) != 0;
        }
        return high;
    }

    // The flash holds the converted image (Nimbra.bin, written beside the HEX file).
    void ExpectFlashHoldsImage() {
        auto image = ReadFile(data_ / "Nimbra.bin");
        ASSERT_FALSE(image.empty());
        auto flash = sim_->Flash(0);
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }

    nimbra::testsupport::TempDir tmp_{"nucli"};
    const fs::path root_ = tmp_.path();
    fs::path data_;
    std::unique_ptr<Simulator> sim_;
};

TEST_F(CliTest, UpdatesAnOutOfDateLoggerThenFindsNothingToDo) {
    StartSim();
    Result first = Run({"--lang", "en"});
    EXPECT_EQ(first.exit, 0) << first.out;
    EXPECT_NE(first.out.find("UpdateType = 3"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Done: Update complete"), std::string::npos) << first.out;
    // Asked once more afterwards, the logger reports what was written.
    EXPECT_NE(first.out.find("The logger now reports main firmware 1.31 and network module 2.01."), std::string::npos)
        << first.out;
    ExpectFlashHoldsImage();
    // The logger's serial 0x1234 has its low 16 bits at 0x1000 or above and field 0: image 809.
    auto imf = ReadFile(data_ / "Nimbra_809.imf");
    std::uint32_t load = imf[80] | imf[81] << 8 | imf[82] << 16 | static_cast<std::uint32_t>(imf[83]) << 24;
    EXPECT_EQ(sim_->NetBytes(0, load & ~0xFFFu, imf.size()), imf);

    Result second = Run({"--lang", "en"});
    EXPECT_EQ(second.exit, 0) << second.out;
    EXPECT_NE(second.out.find("No firmware update is needed."), std::string::npos) << second.out;
}

TEST_F(CliTest, LibraryFailureGivesItsCodeAndJsonOutcome) {
    StartSim({"nak:cmd=20,times=0"});
    Result r = Run({"--json", "--lang", "ja"});
    EXPECT_EQ(r.exit, 10) << r.out;
    // Every line is one JSON object; the last one is the outcome.
    std::vector<std::string> lines;
    std::string line;
    for (char c : r.out) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
        EXPECT_EQ(l.front(), '{') << l;
        EXPECT_EQ(l.back(), '}') << l;
    }
    EXPECT_NE(lines.back().find("\"event\":\"outcome\""), std::string::npos);
    EXPECT_NE(lines.back().find("\"libraryCode\":-14"), std::string::npos) << lines.back();
    EXPECT_NE(r.out.find("アップデート失敗(-14)"), std::string::npos);
}

TEST_F(CliTest, ListShowsTheVirtualLogger) {
    StartSim();
    Result r = Run({"--list"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("COM3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serial 4660"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("firmware 1.30"), std::string::npos) << r.out;
}

TEST_F(CliTest, ExplainsWhatStopsIt) {
    // No logger at all.
    Result none = Run({"--lang", "en"});
    EXPECT_EQ(none.exit, 3) << none.out;
    EXPECT_NE(none.out.find("No Nimbra is connected"), std::string::npos) << none.out;

    // The port held by another program: this test process holds the lock.
    StartSim();
    int fd = open((root_ / "bus" / "COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Result held = Run({"--lang", "en"});
    close(fd);
    EXPECT_EQ(held.exit, 9) << held.out;
    EXPECT_NE(held.out.find("in use by another program: process " + std::to_string(getpid())), std::string::npos)
        << held.out;
    // The run ends saying so, not that no logger is connected.
    EXPECT_EQ(held.out.find("Failed: No Nimbra"), std::string::npos) << held.out;
    EXPECT_NE(held.out.find("Failed: COM3"), std::string::npos) << held.out;

    // A missing firmware file is named.
    fs::remove(data_ / "Nimbra.hex");
    Result missing = Run({"--lang", "en"});
    EXPECT_EQ(missing.exit, 7) << missing.out;
    EXPECT_NE(missing.out.find("missing or unreadable: " + (data_ / "Nimbra.hex").string()), std::string::npos)
        << missing.out;
}

TEST_F(CliTest, RejectsBadCommandLines) {
    EXPECT_EQ(Run({"--lang", "fr"}).exit, 2);
    EXPECT_EQ(Run({"--bogus"}).exit, 2);
    Result help = Run({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
}

// Outcomes the core reports, each to its own exit code.
TEST_F(CliTest, ExitCodeOfEachOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        int exit;
        std::string text;
        std::string firmVer = "1.30";   // "1.31": the main firmware is up to date
        std::string lateFault = {};     // added once the main firmware is written
    };
    const std::vector<Case> cases = {
        {"AC adapter off", {"link-ac=0"}, 5, "Failed: Please connect the AC adapter."},
        {"no network-module version", {"link-missing=NETV:times=0"}, 6, "Failed: Version check error"},
        // Taken by another program between the 9600 open and the 115200 reopen
        // (library result -4): as when the port is held from the start.
        {"port held at the reopen", {"port-held:at=reopen"}, 9,
         "in use by another program: process " + std::to_string(getpid())},
        {"erase refused", {"nak:cmd=20,times=0"}, 10, "Failed: Update failed (-14)"},
        {"logger silent after the main firmware", {}, 11, "Failed: Update failed (-40)", "1.30",
         "link-recv:cmd=RUINF,times=0"},
        {"module update refused", {"link-status=0-1:cmd=ICHIP"}, 12, "[iChipReq] Status Error2", "1.31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim(c.faults, c.firmVer);
        bool added = false;
        Result r = Spawn({"--lang", "en"}, [&](const std::string& line, pid_t) {
            if (!c.lateFault.empty() && !added && line.find("Main firmware update finished") != std::string::npos) {
                added = sim_->AddFault(0, c.lateFault);
            }
        });
        EXPECT_EQ(r.exit, c.exit) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("No Nimbra is connected"), std::string::npos) << r.out;
        EXPECT_EQ(added, !c.lateFault.empty());
        sim_.reset();
    }
}

// A second run started while the first is between its stages (the port is free
// then) is refused with the first named, and only the first writes.
TEST_F(CliTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
    StartSim();
    Result second;
    pid_t firstPid = 0;
    Result first = Spawn({"--json", "--lang", "en"}, [&](const std::string& line, pid_t pid) {
        if (firstPid == 0 && line.find("\"Main firmware update finished\"") != std::string::npos) {
            firstPid = pid;
            second = Run({"--lang", "en"});
        }
    });
    ASSERT_NE(firstPid, 0) << first.out;
    EXPECT_EQ(second.exit, 13) << second.out;
    EXPECT_NE(second.out.find("another update of this logger is running: nimbra-update (pid " +
                              std::to_string(firstPid) + ")"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(first.exit, 0) << first.out;
    EXPECT_EQ(TranscriptCount("boot loader started"), 1);
    EXPECT_EQ(TranscriptCount("flash erased"), 1);
    EXPECT_EQ(TranscriptCount("command link: rx ICHIP:"), 1);
    ExpectFlashHoldsImage();
    // Once the first has ended the lock is free again.
    Result third = Run({"--lang", "en"});
    EXPECT_EQ(third.exit, 0) << third.out;
    EXPECT_NE(third.out.find("No firmware update is needed."), std::string::npos) << third.out;
}

// A stop signal at each stage, sent when the program's own output shows the stage.
TEST_F(CliTest, StopSignalsAtEachStage) {
    struct Case {
        const char* name;
        int signal;
        std::vector<std::string> faults;
        std::string trigger;  // in a JSON line of the run
        int exit;
    };
    const std::vector<Case> cases = {
        // The version answer is slow, so the signal lands while the checks run.
        {"before any write", SIGTERM, {"link-slow=1500:cmd=RUINF"}, "\"Get Firmware Version\"", 14},
        // Slow block answers, so that programming is seen under way.
        {"during the main firmware", SIGINT, {"slow=100:cmd=40,times=0"}, "\"Updating the main firmware [", 14},
        {"between the stages", SIGHUP, {}, "\"Main firmware update finished\"", 14},
        {"during the module transfer", SIGTERM, {}, "\"Updating the network firmware [", 0},
    };
    const auto image = ReadFile(data_ / "Nimbra_809.imf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim(c.faults);
        const auto flashBefore = sim_->Flash(0);
        bool sent = false;
        Result r = Spawn({"--json", "--lang", "en"}, [&](const std::string& line, pid_t pid) {
            if (!sent && line.find(c.trigger) != std::string::npos) {
                sent = true;
                kill(pid, c.signal);
            }
        });
        ASSERT_TRUE(sent) << r.out;
        EXPECT_EQ(r.exit, c.exit) << r.out;
        const std::string name = c.name;
        if (name == "before any write") {
            EXPECT_EQ(TranscriptCount("boot loader started"), 0);
            EXPECT_EQ(sim_->Flash(0), flashBefore);
            EXPECT_NE(r.out.find("Stopped: nothing was written."), std::string::npos) << r.out;
        } else if (name == "during the main firmware") {
            EXPECT_NE(r.out.find("\"libraryCode\":-15"), std::string::npos) << r.out;
            EXPECT_FALSE(BootLineHigh());
            EXPECT_NE(sim_->CurrentMode(0), nimbra::sim::Mode::BootLoader);
            auto flashNow = sim_->Flash(0);
            auto bin = ReadFile(data_ / "Nimbra.bin");
            ASSERT_GE(flashNow.size(), bin.size());
            EXPECT_FALSE(std::equal(bin.begin(), bin.end(), flashNow.begin()));  // cut at a block
            EXPECT_EQ(TranscriptCount("command link: rx ICHIP:"), 0);
        } else if (name == "between the stages") {
            ExpectFlashHoldsImage();
            EXPECT_EQ(TranscriptCount("command link: rx ICHIP:"), 0);
            EXPECT_TRUE(sim_->NetRecords(0).empty());
            EXPECT_NE(r.out.find("the network-module update was not started"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("cannot be stopped safely; it is finished first"), std::string::npos) << r.out;
            ExpectFlashHoldsImage();
            std::uint32_t load = image[80] | image[81] << 8 | image[82] << 16 |
                                 static_cast<std::uint32_t>(image[83]) << 24;
            EXPECT_EQ(sim_->NetBytes(0, load & ~0xFFFu, image.size()), image);
        }
        sim_.reset();  // the next case starts from a logger that was never updated
    }
}

// What the logger reports is shown escaped: it cannot steer the terminal or
// print a line that looks like the program's own.
TEST_F(CliTest, ControlCharactersFromTheLoggerAreEscaped) {
    StartSim({}, "1.30\x1b[2J\nFAKE: Update complete");
    Result r = Run({"--list"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nFAKE:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("firmware 1.30\\x1b[2J\\x0aFAKE: Update complete"), std::string::npos) << r.out;
    Result json = Run({"--list", "--json"});
    EXPECT_NE(json.out.find("\"firmware\":\"1.30\\u001b[2J\\nFAKE: Update complete\""), std::string::npos) << json.out;
}

// An image that does not carry the version UpDateMng.txt names: the update runs,
// but the logger then reports another version, and the run says so.
TEST_F(CliTest, VersionsNotWrittenAreReported) {
    nimbra::sim::SampleOptions samples;
    samples.firmVersion = "1.29";
    ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), samples), 0);
    WriteUpDateMng("#T#:1.31\r\n#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n");
    StartSim();
    Result r = Run({"--lang", "en"});
    EXPECT_EQ(r.exit, 15) << r.out;
    ExpectFlashHoldsImage();
    EXPECT_NE(r.out.find("The logger now reports main firmware 1.29"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main firmware 1.29 instead of 1.31"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done: Update complete"), std::string::npos) << r.out;
}

// A HEX file the library cannot convert: the run says why, where its log is,
// and ends as a file problem, with the logger untouched.
TEST_F(CliTest, UnusableHexFileSaysWhy) {
    const auto sampleBytes = ReadFile(data_ / "Nimbra.hex");
    const std::string sampleHex(sampleBytes.begin(), sampleBytes.end());
    struct Case {
        const char* name;
        std::string hex;
        bool imageBlocked;   // a folder stands where the converted image goes
        std::string reason;  // in the printed reason
    };
    const std::vector<Case> cases = {
        {"empty", "", false, "Reason: Nimbra.hex: no data"},
        {"bad checksum", ":10000000000102030405060708090A0B0C0D0E0F00\n:00000001FF\n", false,
         "Reason: Nimbra.hex line 1: bad checksum"},
        {"cut short", ":10000000000102030405060708090A0B0C0D0E0F78\n", false,
         "Reason: Nimbra.hex: no end-of-file record"},
        {"image not writable", sampleHex, true, "Nimbra.bin cannot be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(data_ / "Nimbra.hex", std::ios::trunc) << c.hex;
        fs::remove_all(data_ / "Nimbra.bin");
        if (c.imageBlocked) {
            fs::create_directories(data_ / "Nimbra.bin");
            std::ofstream(data_ / "Nimbra.bin" / "keep") << "x";
        }
        StartSim();
        Result r = Run({"--lang", "en"});
        EXPECT_EQ(r.exit, 7) << r.out;
        EXPECT_NE(r.out.find("Failed: Update failed (-3)"), std::string::npos) << r.out;
        // The library's reason in words, not only its code.
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        const auto at = r.out.find("Run log: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string log = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
        EXPECT_TRUE(fs::is_regular_file(log)) << log;
        EXPECT_EQ(TranscriptCount("boot loader started"), 0);
        Result json = Run({"--lang", "en", "--json"});
        EXPECT_NE(json.out.find("\"log\":" + std::string("\"") + log + "\""), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"reason\":\""), std::string::npos) << json.out;
        sim_.reset();
    }
    fs::remove_all(data_ / "Nimbra.bin");
}

// UpDateMng.txt that is there but cannot be taken (here a FIFO, which would block
// a plain open) ends the run as a file problem before the logger is touched; it
// must not read as "no update needed".
TEST_F(CliTest, RefusedUpdateManagementFileIsAFileProblem) {
    fs::remove(data_ / "UpDateMng.txt");
    ASSERT_EQ(mkfifo((data_ / "UpDateMng.txt").c_str(), 0600), 0);
    StartSim();
    Result r = Run({"--lang", "en"});
    fs::remove(data_ / "UpDateMng.txt");
    EXPECT_EQ(r.exit, 7) << r.out;
    EXPECT_NE(r.out.find("UpDateMng.txt: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No firmware update is needed"), std::string::npos) << r.out;
    EXPECT_EQ(TranscriptCount("boot loader started"), 0);
    EXPECT_EQ(TranscriptCount("command link: rx ICHIP:"), 0);
}

}  // namespace
