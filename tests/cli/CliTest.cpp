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
#include <poll.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "simulator/Simulator.h"
#include "ChildProgram.h"
#include "LatchReplay.h"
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

    // A child run whose output is collected later (Collect), so that two can run at once.
    struct Child {
        pid_t pid = -1;
        int fd = -1;
    };
    Child Start(std::vector<std::string> args) {
        std::vector<std::string> argv = {NIMBRA_UPDATE_EXE, "--dir", data_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        int fds[2];
        if (pipe(fds) != 0) return {};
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
        return {pid, fds[0]};
    }
    // Reads the child's output to its end; `whenIdle` runs every 10 ms meanwhile (the
    // test may act on the simulator's transcript there).
    Result Collect(Child c, const std::function<void(pid_t)>& whenIdle = {}) {
        Result r;
        char buffer[4096];
        for (;;) {
            pollfd p{c.fd, POLLIN, 0};
            const int ready = poll(&p, 1, 10);
            if (ready == 0) {
                if (whenIdle) whenIdle(c.pid);
                continue;
            }
            const ssize_t n = read(c.fd, buffer, sizeof buffer);
            if (n <= 0) break;
            r.out.append(buffer, static_cast<std::size_t>(n));
        }
        close(c.fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // Where in the transcript `what` first appears after the line at `from`; -1 when not.
    int TranscriptIndex(const std::string& what, int from = -1) const {
        const auto t = sim_->Transcript(0);
        for (int i = from + 1; i < static_cast<int>(t.size()); ++i)
            if (t[static_cast<std::size_t>(i)].find(what) != std::string::npos) return i;
        return -1;
    }

    std::vector<std::string> LockFiles(const fs::path& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".lock") names.push_back(e.path().filename().string());
        return names;
    }

    // Main firmware only: the module stage and its ten-second pause are not needed.
    void MainOnly() { WriteUpDateMng("#T#:1.31\r\n#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n"); }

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

    bool BootLineHigh() const { return nimbra::testsupport::BootModeLineHigh(sim_->Transcript(0)); }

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
        {"erase refused", {"nak:cmd=20,times=0"}, 10,
         "Failed: the boot loader refused the erase command (step 6) (library code -14)"},
        // Gone between the stages: said in words, not only with the code.
        {"logger silent after the main firmware", {}, 11,
         "Failed: Update failed (-40): After the main firmware was written, the Nimbra did not answer", "1.30",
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
        {"empty", "", false, "Failed: Nimbra.hex: no data (library code -3)"},
        {"bad checksum", ":10000000000102030405060708090A0B0C0D0E0F00\n:00000001FF\n", false,
         "Failed: Nimbra.hex line 1: bad checksum (library code -3)"},
        {"cut short", ":10000000000102030405060708090A0B0C0D0E0F78\n", false,
         "Failed: Nimbra.hex: no end-of-file record (the file may be cut short) (library code -3)"},
        {"image not writable", sampleHex, true, "Nimbra.bin cannot be written"},
        // A damaged start code would drop its record's data unseen.
        {"';' for a start code", ";" + sampleHex.substr(1), false,
         "Failed: Nimbra.hex line 1: does not begin with ':', the start code of a record (library code -3)"},
        {"a start record without its data", ":04000005F7\n" + sampleHex, false,
         "Failed: Nimbra.hex line 1: byte count 4 runs past the end of the line (library code -3)"},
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
        // The outcome once: the library's reason in words, its code after it.
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(library code -3)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Update failed (-3)"), std::string::npos) << r.out;
        const auto at = r.out.find("Run log: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string log = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
        EXPECT_TRUE(fs::is_regular_file(log)) << log;
        EXPECT_EQ(TranscriptCount("boot loader started"), 0);
        // Refused before the port was opened: not even the reset pulse reaches a
        // logger that may be measuring.
        EXPECT_EQ(TranscriptCount("gpio latch"), 0);
        EXPECT_EQ(sim_->BootCount(0), 1);
        Result json = Run({"--lang", "en", "--json"});
        EXPECT_NE(json.out.find("\"log\":" + std::string("\"") + log + "\""), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"reason\":\""), std::string::npos) << json.out;
        // The check refuses what the update refuses.
        Result check = Run({"--lang", "en", "--check"});
        EXPECT_EQ(check.exit, 7) << check.out;
        sim_.reset();
    }
    fs::remove_all(data_ / "Nimbra.bin");
}

// UpDateMng.txt that is there but cannot be taken (a FIFO, which would block a
// plain open) or names none of its keys (empty, UTF-16, keys in lower case) ends
// the run as a file problem before the logger is touched, in the check and the
// update alike: it must read neither as "no update needed" nor as "rewrite all".
TEST_F(CliTest, RefusedUpdateManagementFileIsAFileProblem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, "UpDateMng.txt: "},
        {"empty", [](const fs::path& f) { std::ofstream(f) << ""; }, "it holds no text; expected lines such as"},
        {"UTF-16", [](const fs::path& f) { std::ofstream(f) << std::string("\xFF\xFE#\0F\0#\0:\0" "1\0", 12); },
         "no line holds one of its keys: line 1 reads \"\\xff\\xfe#\\x00F"},
        {"keys in lower case", [](const fs::path& f) { std::ofstream(f) << "#t#:2.50\r\n#f#: 2.50\r\n"; },
         "line 1 reads \"#t#:2.50\"; expected lines such as \"#F#:1.31\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data_ / "UpDateMng.txt");
        c.make(data_ / "UpDateMng.txt");
        StartSim();
        const auto flashBefore = sim_->Flash(0);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--lang", "en", "--check"},
                                                     std::vector<std::string>{"--lang", "en"}}) {
            Result r = Run(args);
            EXPECT_EQ(r.exit, 7) << r.out;
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("No firmware update is needed"), std::string::npos) << r.out;
        }
        EXPECT_EQ(TranscriptCount("boot loader started"), 0);
        EXPECT_EQ(TranscriptCount("command link: rx ICHIP:"), 0);
        EXPECT_EQ(TranscriptCount("gpio latch"), 0);
        EXPECT_EQ(sim_->Flash(0), flashBefore);
        sim_.reset();
    }
    fs::remove(data_ / "UpDateMng.txt");
    MainOnly();
}

// A stop at each step before the erase: boot mode is left, the logger restarted as
// it was, nothing written. The stop is sent once the simulator has the step's
// command, whose answer is slow enough that the stop lands within the step.
TEST_F(CliTest, AStopBeforeTheEraseWritesNothing) {
    MainOnly();
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        std::string command;  // the frame the simulator has received when the stop goes
        bool after115200;     // ... after the line has gone to 115200 baud
        int libraryCode;
    };
    const std::string sync = "rx 01 01 00 FF 03", signature = "rx 01 01 C0 3F 03";
    const std::vector<Case> cases = {
        {"boot-mode entry", {}, "boot loader started", false, -11},
        {"synchronisation at 9600", {"slow=1500:cmd=00"}, sync, false, -12},
        {"signature", {"slow=1500:cmd=c0"}, signature, true, -14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim(c.faults);
        const auto flashBefore = sim_->Flash(0);
        bool sent = false;
        Result r = Collect(Start({"--json", "--lang", "en"}), [&](pid_t pid) {
            if (sent) return;
            const int from = c.after115200 ? TranscriptIndex("line now at 115200 baud") : -1;
            if ((c.after115200 && from < 0) || TranscriptIndex(c.command, from) < 0) return;
            sent = true;
            kill(pid, SIGINT);
        });
        ASSERT_TRUE(sent) << r.out;
        EXPECT_EQ(r.exit, 14) << r.out;
        EXPECT_NE(r.out.find("\"libraryCode\":" + std::to_string(c.libraryCode)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Stopped before the erase: nothing was written"), std::string::npos) << r.out;
        // What the logger holds and does: the old firmware, out of boot mode, running.
        EXPECT_EQ(TranscriptCount("flash erased"), 0);
        EXPECT_EQ(sim_->Flash(0), flashBefore);
        EXPECT_FALSE(BootLineHigh());
        EXPECT_EQ(sim_->CurrentMode(0), nimbra::sim::Mode::NormalFirmware);
        // Nothing began that the next run would have to finish.
        EXPECT_FALSE(fs::exists(root_ / "state" / "nimbra-update" / "unfinished-serial-4660.txt"));
        sim_.reset();
    }
}

// Files the decided update would use are checked before anything is written: an
// unusable module image ends the run before the main firmware is erased.
TEST_F(CliTest, AnUnusableModuleImageIsFoundBeforeTheMainFirmwareIsErased) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path& f) { fs::remove(f); }, "iChipファームファイルオープンエラー"},
        {"empty", [](const fs::path& f) { std::ofstream(f, std::ios::trunc); }, ": empty"},
        {"a folder", [](const fs::path& f) {
             fs::remove(f);
             fs::create_directories(f / "x");
         }, "a folder"},
    };
    // The main firmware first, and the module alone: either way nothing is touched,
    // not even by a reset pulse.
    for (const char* mainVersion : {"1.31", "1.30"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", #F# " + mainVersion);
            ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
            std::ofstream(data_ / "UpDateMng.txt")
                << "#T#:1.31\r\n#F#:" << mainVersion << "\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
            fs::remove_all(data_ / "Nimbra_809.imf");
            ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
            c.spoil(data_ / "Nimbra_809.imf");
            StartSim();
            const auto flashBefore = sim_->Flash(0);
            Result r = Run({"--lang", "ja"});
            EXPECT_EQ(r.exit, 7) << r.out;
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Nimbra_809.imf"), std::string::npos) << r.out;
            EXPECT_EQ(TranscriptCount("boot loader started"), 0);
            EXPECT_EQ(TranscriptCount("command link: rx ICHIP:"), 0);
            EXPECT_EQ(TranscriptCount("gpio latch"), 0);
            EXPECT_EQ(sim_->BootCount(0), 1);
            EXPECT_EQ(sim_->Flash(0), flashBefore);
            sim_.reset();
            fs::remove_all(data_ / "Nimbra_809.imf");
        }
    }
    // Web content of one byte would go out as a record of no words.
    ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
    std::ofstream(data_ / "UpDateMng.txt") << "#T#:1.31\r\n#F#:1.30\r\n#N#:2.00\r\n#P#:2.00\r\n#W#:ON\r\n";
    std::ofstream(data_ / "Nimbra.img", std::ios::trunc) << "x";
    StartSim();
    Result web = Run({"--lang", "en"});
    EXPECT_EQ(web.exit, 7) << web.out;
    EXPECT_NE(web.out.find("Nimbra.img: 1 byte, too short for one record"), std::string::npos) << web.out;
    EXPECT_EQ(TranscriptCount("gpio latch"), 0);
    Result check = Run({"--lang", "en", "--check"});
    EXPECT_EQ(check.exit, 7) << check.out;
    sim_.reset();
    ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
}

// One update of a logger at a time, whatever the second run's environment says:
// another runtime folder (or a relative one, which is ignored), another state
// folder, no HOME at all, sudo's variables. The lock lies with the logger's device
// (here the bus), not in a folder the environment names.
TEST_F(CliTest, OneUpdateAtATimeWhateverTheEnvironment) {
    MainOnly();
    const fs::path cwd = root_ / "cwd";
    fs::create_directories(cwd);
    const std::vector<std::string> envs = {
        "XDG_RUNTIME_DIR=run",
        "XDG_RUNTIME_DIR='" + (root_ / "other-run").string() + "' XDG_STATE_HOME='" + (root_ / "other-state").string() + "'",
        "-u HOME -u XDG_RUNTIME_DIR -u XDG_STATE_HOME",
        "-u XDG_RUNTIME_DIR SUDO_USER=nobody SUDO_UID=65534 SUDO_GID=65534",
    };
    for (const std::string& env : envs) {
        SCOPED_TRACE(env);
        // Slow blocks: the second run starts while the first writes.
        StartSim({"slow=40:cmd=40,times=0"});
        Result second;
        Result first = Spawn({"--json", "--lang", "en"}, [&](const std::string& line, pid_t) {
            if (second.exit == -1 && line.find("\"Updating the main firmware [") != std::string::npos)
                second = nimbra::testsupport::RunCommand("cd '" + cwd.string() + "' && env " + env + " " +
                                                         NIMBRA_UPDATE_EXE + " --dir '" + data_.string() +
                                                         "' --lang en");
        });
        EXPECT_EQ(first.exit, 0) << first.out;
        EXPECT_EQ(second.exit, 13) << second.out;
        EXPECT_NE(second.out.find("another update of this logger is running: nimbra-update (pid "), std::string::npos)
            << second.out;
        EXPECT_EQ(TranscriptCount("flash erased"), 1);
        ExpectFlashHoldsImage();
        EXPECT_TRUE(LockFiles(root_ / "bus").empty()) << "the lock file goes with the run";
        EXPECT_TRUE(fs::is_empty(cwd)) << "nothing made where the second run started";
        sim_.reset();
    }
}

// Two runs started at the same instant: one updates, the other is told that
// another update of this logger runs (13), never that the port is in use by a
// program to be closed (9).
TEST_F(CliTest, TwoRunsStartedTogether) {
    MainOnly();
    for (int trial = 0; trial < 2; ++trial) {
        SCOPED_TRACE(trial);
        StartSim();
        const Child a = Start({"--lang", "en"});
        const Child b = Start({"--lang", "en"});
        const Result ra = Collect(a), rb = Collect(b);
        const Result& loser = ra.exit == 13 ? ra : rb;
        const Result& winner = ra.exit == 13 ? rb : ra;
        EXPECT_EQ(winner.exit, 0) << winner.out;
        EXPECT_EQ(loser.exit, 13) << loser.out;
        EXPECT_NE(loser.out.find("another update of this logger is running: nimbra-update (pid "), std::string::npos)
            << loser.out;
        EXPECT_EQ(loser.out.find("in use by another program"), std::string::npos) << loser.out;
        EXPECT_EQ(TranscriptCount("flash erased"), 1);
        ExpectFlashHoldsImage();
        EXPECT_TRUE(LockFiles(root_ / "bus").empty());
        sim_.reset();
    }
}

// The lock is the logger's: held under its serial number it refuses a run whatever
// port the logger has now; a lock left under a device name does not.
TEST_F(CliTest, TheLockIsNamedAfterTheLogger) {
    MainOnly();
    StartSim();
    const auto hold = [&](const std::string& name) {
        const int fd = open((root_ / "bus" / name).c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const std::string text = "otherupdate (pid " + std::to_string(getpid()) + ")\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return fd;
    };
    int fd = hold("nimbra-update-logger-4660.lock");
    Result held = Run({"--lang", "en"});
    close(fd);
    EXPECT_EQ(held.exit, 13) << held.out;
    EXPECT_NE(held.out.find("otherupdate (pid " + std::to_string(getpid()) + ")"), std::string::npos) << held.out;
    EXPECT_EQ(TranscriptCount("boot loader started"), 0);

    // The device name of the logger's port, as locks were once named: not its lock.
    const std::string device = fs::canonical(root_ / "bus" / "COM3").string().substr(5);
    fd = hold("nimbra-update-" + std::string(device).replace(device.find('/'), 1, "-") + ".lock");
    Result other = Run({"--lang", "en"});
    close(fd);
    EXPECT_EQ(other.exit, 0) << other.out;
    ExpectFlashHoldsImage();
}

// A logger that stops answering after the update: the run says so, not only that
// the versions are not the ones written (between the stages: ExitCodeOfEachOutcome).
TEST_F(CliTest, ALoggerThatStopsAnsweringAfterTheUpdateIsSaidToHaveStopped) {
    MainOnly();
    StartSim();
    bool added = false;
    // Main firmware only: nothing asks the logger anything between the write and the
    // check of the versions written, seconds later.
    Result after = Spawn({"--lang", "en"}, [&](const std::string& line, pid_t) {
        if (!added && line.find("Main firmware update finished") != std::string::npos)
            added = sim_->AddFault(0, "link-recv:cmd=RUINF,times=0");
    });
    EXPECT_EQ(after.exit, 15) << after.out;
    EXPECT_NE(after.out.find("The logger stopped answering after the update"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("Failed: the update ran, but the logger stopped answering afterwards"), std::string::npos)
        << after.out;
    ExpectFlashHoldsImage();
}

}  // namespace
