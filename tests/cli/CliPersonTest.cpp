// What a person meets at the command line beyond a plain update: a port read by
// another program that takes no lock, what --list says of what it found, the
// outcome said once with its reason, a stop during the write check, a logger left
// by a cut-off write, and the options people expect (--version, -q). The real
// program runs as a child against a simulated logger, through a pipe or on a
// pseudo-terminal, and the test reads its words and the simulated flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CliRun.h"
#include "simulator/Simulator.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nimbra::sim::Simulator;
using nimbra::testsupport::CliRun;
using nimbra::testsupport::Count;

namespace {

const std::string kEnglish = "LANG=en_US.UTF-8";
const std::string kJapanese = "LANG=ja_JP.UTF-8";

std::vector<unsigned char> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CliPerson : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        fs::create_directories(data_);
        ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
        // The main firmware only: the module's stage is not what these tests look at.
        std::ofstream(data_ / "UpDateMng.txt") << "#T#:1.31\r\n#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n";
        setenv("NIMBRA_VIRTUAL_BUS", (root_ / "bus").c_str(), 1);
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    }
    void TearDown() override {
        StopReader();
        sim_.reset();
    }

    void StartSim(std::vector<std::string> faults = {}, int loggers = 1) {
        sim_.reset();  // its bus entries go before the next one makes its own
        nimbra::sim::SimConfig cfg;
        cfg.busDir = (root_ / "bus").string();
        for (int i = 0; i < loggers; ++i) {
            nimbra::sim::LoggerConfig logger;
            logger.com = 3 + i;
            logger.serial = 0x1234 + static_cast<std::uint32_t>(i);
            logger.firmVer = "1.30";
            logger.netVer = "2.00";
            logger.faults = faults;
            cfg.loggers.push_back(logger);
        }
        sim_ = std::make_unique<Simulator>(cfg);
        ASSERT_EQ(sim_->Start(), 0);
        flashBefore_ = sim_->Flash(0);
    }

    CliRun Run(const std::vector<std::string>& args, bool terminal = false, const std::string& env = kEnglish,
               const std::function<void(const std::string&, pid_t)>& onOutput = {}) {
        std::vector<std::string> argv = {NIMBRA_UPDATE_EXE, "--dir", data_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return nimbra::testsupport::RunCli({env}, argv, terminal, onOutput);
    }

    // A real `cat` reading the logger's port, as a person leaves one running: no lock.
    void StartReader() {
        const std::string tty = (root_ / "bus" / "COM3").string();
        reader_ = fork();
        if (reader_ == 0) {
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            execl("/bin/cat", "cat", tty.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(reader_, 0);
        // Until it has the tty open: its descriptor shows in /proc.
        const std::string target = fs::canonical(tty).string();
        for (int i = 0; i < 400; ++i) {
            std::error_code ec;
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(reader_) + "/fd", ec))
                if (fs::read_symlink(fd.path(), ec).string() == target) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "cat did not open " << tty;
    }
    void StopReader() {
        if (reader_ <= 0) return;
        kill(reader_, SIGTERM);
        int status = 0;
        waitpid(reader_, &status, 0);
        reader_ = -1;
    }

    int TranscriptCount(const std::string& what) const {
        int n = 0;
        for (const auto& l : sim_->Transcript(0))
            if (l.find(what) != std::string::npos) ++n;
        return n;
    }
    bool FlashHoldsImage() const {
        const auto image = ReadFile(data_ / "Nimbra.bin");
        const auto flash = sim_->Flash(0);
        return !image.empty() && flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
    }

    nimbra::testsupport::TempDir tmp_{"nuper"};
    const fs::path root_ = tmp_.path();
    const fs::path data_ = root_ / "data";
    std::unique_ptr<Simulator> sim_;
    std::vector<std::uint8_t> flashBefore_;
    pid_t reader_ = -1;
};

// A program that reads the port without locking it is found before the port is
// taken: the list, the check and the update each name it and end with 9, and the
// logger is never put into its boot loader (where cat would eat its answers).
TEST_F(CliPerson, AReaderWithoutALockIsNamed) {
    StartSim();
    StartReader();
    const std::string named = std::to_string(reader_) + " (cat)";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list"}, {"--check"}, {}, {"--json"}}) {
        const CliRun r = Run(args);
        SCOPED_TRACE(args.empty() ? "update" : args[0]);
        EXPECT_EQ(r.exit, 9) << r.out;
        EXPECT_NE(r.out.find("COM3"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("boot loader did not announce"), std::string::npos) << r.out;
    }
    EXPECT_EQ(TranscriptCount("boot loader started"), 0);
    EXPECT_EQ(sim_->Flash(0), flashBefore_);
    // Once it has gone the update goes through.
    StopReader();
    const CliRun r = Run({});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(FlashHoldsImage());
}

// A reader that opens the tty while the library closes and reopens it at 115200
// baud (the simulator starts a process of its own then, which takes no lock): the
// reopen is refused, the reader named, the logger out of its boot loader, the
// flash never erased.
TEST_F(CliPerson, AReaderAtTheReopenIsNamed) {
    StartSim({"port-held:at=reopen,lock=none"});
    const CliRun r = Run({"--lang", "en"});
    EXPECT_EQ(r.exit, 9) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(COM3 \(\S+\) is in use by another program: process \d+ \(port-reader\))")))
        << r.out;
    EXPECT_EQ(TranscriptCount("boot loader started"), 1);
    EXPECT_EQ(TranscriptCount("port opened without a lock by process"), 1);
    EXPECT_EQ(TranscriptCount("flash erased"), 0);
    EXPECT_NE(sim_->CurrentMode(0), nimbra::sim::Mode::BootLoader);
    EXPECT_EQ(sim_->Flash(0), flashBefore_);
}

// --list says in words what it found, and never ends with 0 for a logger it
// could not list.
TEST_F(CliPerson, TheListSaysWhatItFound) {
    EXPECT_EQ(Run({"--list", "--check"}).exit, 2);

    StartSim({}, 2);
    CliRun two = Run({"--list"});
    EXPECT_EQ(two.exit, 4) << two.out;
    EXPECT_NE(two.out.find("Several Nimbra loggers are connected (COM3, COM4; serial numbers 4660, 4661)."),
              std::string::npos)
        << two.out;

    // A bridge whose logger says nothing on its command link.
    StartSim({"link-silent:times=0"});
    for (const bool json : {false, true}) {
        CliRun silent = Run(json ? std::vector<std::string>{"--list", "--json"} : std::vector<std::string>{"--list"});
        EXPECT_EQ(silent.exit, 6) << silent.out;
        EXPECT_NE(silent.out.find("COM3: a Nimbra's bridge is connected, but no logger answers on its command link"),
                  std::string::npos)
            << silent.out;
    }

    // During an update of the logger: that update is named, with its code 13.
    StartSim({"slow=20:cmd=40,times=0"});
    CliRun during;
    bool asked = false;
    CliRun update = Run({"--json"}, false, kEnglish, [&](const std::string& soFar, pid_t pid) {
        if (asked || soFar.find("\"Updating the main firmware [") == std::string::npos) return;
        asked = true;
        during = Run({"--list"});
        (void)pid;
    });
    ASSERT_TRUE(asked) << update.out;
    EXPECT_EQ(update.exit, 0) << update.out;
    EXPECT_EQ(during.exit, 13) << during.out;
    EXPECT_NE(during.out.find("another update of this logger is running: nimbra-update (pid "), std::string::npos)
        << during.out;
    EXPECT_EQ(during.out.find("Close"), std::string::npos) << during.out;
    EXPECT_TRUE(FlashHoldsImage());
}

// The outcome once, with the reason in the run's language and the library's code
// after it; a run refused before it writes draws no bar.
TEST_F(CliPerson, TheOutcomeOnceWithItsReason) {
    StartSim();
    std::ofstream(data_ / "Nimbra.hex") << ":0400000001020304F3\r\n:00000001FF\r\n";
    for (const bool terminal : {false, true}) {
        const CliRun r = Run({}, terminal);
        EXPECT_EQ(r.exit, 7) << r.out;
        EXPECT_EQ(Count(r.out, "Failed: Nimbra.hex line 1: bad checksum (library code -3)"), 1) << r.out;
        EXPECT_EQ(Count(r.out, "bad checksum"), 1) << r.out;
        EXPECT_EQ(r.out.find("Update failed (-3)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("0% "), std::string::npos) << "no bar\n" << r.out;
    }
    const CliRun ja = Run({}, false, kJapanese);
    EXPECT_EQ(ja.exit, 7) << ja.out;
    EXPECT_NE(ja.out.find("失敗: Nimbra.hexの1行目: チェックサムが正しくありません（ライブラリのコード -3）"),
              std::string::npos)
        << ja.out;
    EXPECT_EQ(ja.out.find("bad checksum"), std::string::npos) << ja.out;
    // The check reads the file as the update does, and says so in Japanese too.
    const CliRun check = Run({"--check"}, false, kJapanese);
    EXPECT_EQ(check.exit, 7) << check.out;
    EXPECT_NE(check.out.find("チェックサムが正しくありません"), std::string::npos) << check.out;
    EXPECT_EQ(sim_->Flash(0), flashBefore_);
}

// Ctrl-C during the write check: the firmware has been written, the check stops;
// what the person reads says that, not that nothing is written.
TEST_F(CliPerson, AStopDuringTheWriteCheckSaysWhatIsTrue) {
    StartSim({"slow=20:cmd=13,times=0"});
    bool sent = false;
    const CliRun r = Run({}, false, kEnglish, [&](const std::string& soFar, pid_t pid) {
        if (!sent && soFar.find("Write check [") != std::string::npos) {
            sent = true;
            kill(pid, SIGINT);
        }
    });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exit, 14) << r.out;
    EXPECT_NE(r.out.find("the write check stops at the next block"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nothing is written"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stopped: the main-firmware write was cut short: verify cancelled at block"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(library code -16)"), std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "Update failed (-16)"), 0) << r.out;
    EXPECT_TRUE(FlashHoldsImage()) << "written, its check cut short";
}

// A write cut off leaves a logger that answers nothing: the next run keeps the
// product's boxes and says why and what follows, then rewrites it whole.
TEST_F(CliPerson, ALoggerLeftByACutOffWriteIsExplainedThenRewritten) {
    for (const std::string& env : {kEnglish, kJapanese}) {
        StartSim({"nak:cmd=40,block=10,times=0"});
        EXPECT_EQ(Run({}).exit, 10);
        sim_->ClearFaults(0);
        ASSERT_FALSE(FlashHoldsImage());
        const CliRun next = Run({}, false, env);
        EXPECT_EQ(next.exit, 0) << next.out;
        if (env == kEnglish) {
            EXPECT_NE(next.out.find(">> Version check error\nThe logger does not answer with its versions: a write that "
                                    "was cut off may have left its main firmware incomplete. Everything is rewritten."),
                      std::string::npos)
                << next.out;
        } else {
            EXPECT_NE(next.out.find(">> バージョン確認エラー\nNimbraがバージョンに応答しません。"), std::string::npos)
                << next.out;
        }
        EXPECT_TRUE(FlashHoldsImage());
    }
}

// --version, the title's version in --help, -q, the time on the bar and the
// versions read after the update as fields.
TEST_F(CliPerson, WhatPeopleExpectOfAFlashingTool) {
    const CliRun version = Run({"--version"});
    EXPECT_EQ(version.exit, 0) << version.out;
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^nimbra-update \d+\.\d+\n)"))) << version.out;
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(flash library KorvatSarnUpdate \d+\.\d+: /\S*libKorvatSarnUpdate\.so)")))
        << version.out;
    const CliRun help = Run({"--help"});
    EXPECT_NE(help.out.find("is the firmware's version"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--quiet"), std::string::npos) << help.out;
    EXPECT_EQ(Run({"-q", "--verbose"}).exit, 2);

    StartSim({"slow=25:cmd=40,times=0"});
    const CliRun quiet = Run({"-q"});
    EXPECT_EQ(quiet.exit, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "Done: Update complete\n");
    EXPECT_TRUE(FlashHoldsImage());

    // Slow enough that the estimate has seconds to go on.
    StartSim({"slow=25:cmd=40,times=0", "slow=100:cmd=13,times=0"});
    const CliRun bar = Run({}, true);
    EXPECT_EQ(bar.exit, 0) << bar.out;
    EXPECT_TRUE(std::regex_search(bar.out, std::regex(R"(\] +\d+% 0:0\d elapsed, about \d+:\d\d left)"))) << bar.out;

    StartSim();
    const CliRun json = Run({"--json"});
    EXPECT_EQ(json.exit, 0) << json.out;
    EXPECT_NE(json.out.find("{\"event\":\"versions\",\"firmware\":\"1.31\",\"network\":\"2.00\","
                            "\"expectedFirmware\":\"1.31\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"matches\":true"), std::string::npos) << json.out;
}

}  // namespace
