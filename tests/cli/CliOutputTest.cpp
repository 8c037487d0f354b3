// What a person reads from nimbra-update: one language per run (a Japanese locale,
// a satellite beside the program, --lang), a port held by another program said
// once, the progress of the whole update on a terminal, and a pipe that gets each
// line once. The program runs as a child against a simulated logger.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "CliRun.h"
#include "ReadOnlyFolder.h"
#include "simulator/Simulator.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using nimbra::sim::Simulator;
using nimbra::testsupport::CliRun;
using nimbra::testsupport::Count;
using nimbra::testsupport::Lines;

namespace {

const std::string kJapanese = "LANG=ja_JP.UTF-8";
const std::string kEnglish = "LANG=en_US.UTF-8";

std::vector<unsigned char> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every line a person reads is Japanese: log lines (the log's own fixed English
// texts), the UpdateType line and option names are the same in both languages.
void ExpectJapaneseOnly(const std::string& out) {
    const std::regex sameInBoth(R"(^(  \. .*|UpdateType = -?\d+|\s*-[-a-z]*(, --[-a-z]+)?( [A-Z|a-z]+)?)$)");
    for (const std::string& line : Lines(out)) {
        if (std::regex_match(line, sameInBoth)) continue;
        EXPECT_TRUE(std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << "an English line in a Japanese run: " << line;
    }
}

class CliOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        data_ = root_ / "data";
        fs::create_directories(data_);
        ASSERT_EQ(nimbra::sim::WriteSamples(data_.string(), {}), 0);
        std::ofstream(data_ / "UpDateMng.txt") << "#T#:1.31\r\n#F#:1.31\r\n#N#:2.01\r\n#P#:2.01\r\n#W#:OFF\r\n";
        setenv("NIMBRA_VIRTUAL_BUS", (root_ / "bus").c_str(), 1);
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        // The record of unfinished writes is the test's own: a run cut short here
        // must not make another test's logger be rewritten.
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    }

    // `commandLink` false: a PC with a real logger, where only its bridge is reached.
    void StartSim(std::vector<std::string> faults = {}, bool commandLink = true) {
        nimbra::sim::SimConfig cfg;
        cfg.busDir = (root_ / "bus").string();
        cfg.commandLink = commandLink;
        nimbra::sim::LoggerConfig logger;
        logger.com = 3;
        logger.firmVer = "1.30";
        logger.netVer = "2.00";
        logger.faults = std::move(faults);
        cfg.loggers.push_back(logger);
        sim_ = std::make_unique<Simulator>(cfg);
        ASSERT_EQ(sim_->Start(), 0);
        flashBefore_ = sim_->Flash(0);
    }

    CliRun Run(const std::vector<std::string>& env, const std::vector<std::string>& args, bool terminal = false,
               const std::string& program = NIMBRA_UPDATE_EXE,
               const std::function<void(const std::string&, pid_t)>& onOutput = {}) {
        std::vector<std::string> argv = {program, "--dir", data_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return nimbra::testsupport::RunCli(env, argv, terminal, onOutput);
    }

    // The program copied into `dir` with the libraries it needs beside it, as an
    // installed program has them: it looks for them in its own folder only.
    static void CopyProgram(const fs::path& dir) {
        fs::copy_file(NIMBRA_UPDATE_EXE, dir / "nimbra-update");
        for (const auto& e : fs::directory_iterator(fs::path(NIMBRA_UPDATE_EXE).parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("lib", 0) == 0 && e.path().extension() == ".so") fs::create_symlink(e.path(), dir / name);
        }
    }

    // A program folder of the test's own (the run log lands there), with the
    // English satellite in its lang/en folder as the build has it.
    fs::path ProgramFolder(const std::string& name) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir / "lang" / "en");
        CopyProgram(dir);
        fs::copy_file(NIMBRA_EN_RES_PATH, dir / "lang" / "en" / "NimbraUpdateRes.so");
        return dir;
    }

    int TranscriptCount(const std::string& what) const {
        int n = 0;
        for (const auto& l : sim_->Transcript(0))
            if (l.find(what) != std::string::npos) ++n;
        return n;
    }
    void ExpectFlashHoldsImage() {
        auto image = ReadFile(data_ / "Nimbra.bin");
        ASSERT_FALSE(image.empty());
        auto flash = sim_->Flash(0);
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }
    void ExpectLoggerUntouched() {
        EXPECT_EQ(TranscriptCount("boot loader started"), 0);
        EXPECT_EQ(TranscriptCount("ICHIP"), 0);
        EXPECT_EQ(sim_->Flash(0), flashBefore_);
    }

    nimbra::testsupport::TempDir tmp_{"nuout"};
    const fs::path root_ = tmp_.path();
    fs::path data_;
    std::unique_ptr<Simulator> sim_;
    std::vector<std::uint8_t> flashBefore_;
};

// Under a Japanese locale every line is Japanese: the help, the list, the check,
// the update and its last lines. What belongs to the window (press the button, a
// bare "before processing") is left out, and a pipe gets no line twice in a row.
TEST_F(CliOutput, JapaneseLocaleGivesJapaneseThroughout) {
    CliRun help = Run({kJapanese}, {"--help"});
    EXPECT_EQ(help.exit, 0) << help.out;
    EXPECT_NE(help.out.find("使い方: nimbra-update"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("終了コード:"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--main-firmware-only"), std::string::npos) << help.out;
    ExpectJapaneseOnly(help.out);

    StartSim();
    CliRun list = Run({kJapanese}, {"--list"});
    EXPECT_EQ(list.exit, 0) << list.out;
    EXPECT_NE(list.out.find("COM3  シリアル番号 4660（0x00001234）  ファームウェア 1.30"), std::string::npos) << list.out;
    ExpectJapaneseOnly(list.out);

    CliRun check = Run({kJapanese}, {"--check"});
    EXPECT_EQ(check.exit, 0) << check.out;
    EXPECT_NE(check.out.find("確認完了: 更新では、上に示したものを書き換えます。"), std::string::npos) << check.out;
    ExpectJapaneseOnly(check.out);

    CliRun update = Run({kJapanese}, {});
    EXPECT_EQ(update.exit, 0) << update.out;
    ExpectJapaneseOnly(update.out);
    EXPECT_NE(update.out.find("Nimbraの現在のバージョン: メインファームウェア 1.31、ネットワークモジュール 2.01"),
              std::string::npos)
        << update.out;
    // "Update complete" once: as the result, not also as the status and the box before it.
    EXPECT_EQ(Count(update.out, "アップデート完了"), 1) << update.out;
    EXPECT_NE(update.out.find("完了: アップデート完了"), std::string::npos) << update.out;
    const auto lines = Lines(update.out);
    for (const char* windowOnly : {"[アップデート]ボタン", "処理前"})
        EXPECT_EQ(update.out.find(windowOnly), std::string::npos) << windowOnly << "\n" << update.out;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << update.out;
    // The module's ten-second pause logs its count every second: printed once.
    EXPECT_EQ(Count(update.out, "[40/100]"), 1) << update.out;
    ExpectFlashHoldsImage();
}

// Ctrl-C's explanation and the run's end in the run's language.
TEST_F(CliOutput, StopIsExplainedInTheRunsLanguage) {
    StartSim({"slow=100:cmd=40,times=0"});
    bool sent = false;
    CliRun r = Run({kJapanese}, {}, false, NIMBRA_UPDATE_EXE, [&](const std::string& out, pid_t pid) {
        if (!sent && out.find("メインファームウェアの更新中[") != std::string::npos) {
            sent = true;
            kill(pid, SIGINT);
        }
    });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exit, 14) << r.out;
    EXPECT_NE(r.out.find("次のブロックで書き込みを止め、Nimbraのブートモードを解除します。"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("中断: メインファームウェアの書き込みを途中で止めました"), std::string::npos) << r.out;
    ExpectJapaneseOnly(r.out);
    EXPECT_NE(sim_->CurrentMode(0), nimbra::sim::Mode::BootLoader);
}

// --lang, then a satellite beside the program, then the locale (LC_ALL before LANG).
TEST_F(CliOutput, LanguageOfTheRun) {
    // Program folders of their own: one with the English satellite beside the
    // program, one with the program alone (no lang/en folder either).
    const fs::path withSatellite = root_ / "with-satellite";
    const fs::path alone = root_ / "alone";
    for (const fs::path& dir : {withSatellite, alone}) {
        fs::create_directories(dir);
        CopyProgram(dir);
    }
    fs::copy_file(NIMBRA_EN_RES_PATH, withSatellite / "NimbraUpdateRes.so");
    StartSim();

    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> env;
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> expected;
        bool japanese = false;  // every line
    };
    const std::string built = NIMBRA_UPDATE_EXE;
    const std::string sat = (withSatellite / "nimbra-update").string();
    const std::vector<Case> cases = {
        {"Japanese locale", built, {kJapanese}, {"--help"}, 0, {"使い方:"}, true},
        {"English locale", built, {kEnglish}, {"--help"}, 0, {"Usage:"}},
        {"C locale", built, {"LANG=C.UTF-8"}, {"--help"}, 0, {"Usage:"}},
        {"no locale at all", built, {}, {"--help"}, 0, {"Usage:"}},
        {"LC_ALL before LANG", built, {"LC_ALL=ja_JP.UTF-8", kEnglish}, {"--help"}, 0, {"使い方:"}, true},
        {"--lang before the locale", built, {kJapanese}, {"--lang", "en", "--help"}, 0, {"Usage:"}},
        {"a complaint in the run's language", built, {kJapanese}, {"--bogus"}, 2, {"不明なオプション '--bogus'"}, true},
        {"satellite beside before the locale", sat, {kJapanese}, {"--list"}, 0, {"COM3  serial 4660 (0x00001234)"}},
        {"--lang before the satellite", sat, {kEnglish}, {"--lang=ja", "--list"}, 0, {"COM3  シリアル番号 4660"}, true},
        {"English asked for but not there", (alone / "nimbra-update").string(), {kEnglish}, {"--list"}, 0,
         {"英語のメッセージが見つかりません", "COM3  シリアル番号 4660"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliRun r = Run(c.env, c.args, false, c.program);
        EXPECT_EQ(r.exit, c.exit) << r.out;
        for (const std::string& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
        if (c.japanese) ExpectJapaneseOnly(r.out);
    }
}

// A port held by another program: the logger is there, and every way of asking
// says so once, naming the holder, with exit code 9; never "not connected".
TEST_F(CliOutput, HeldPortIsSaidOnceEverywhere) {
    StartSim();
    const int fd = open((root_ / "bus" / "COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(getpid());
    struct Case {
        std::string env;
        std::vector<std::string> args;
        std::string held;
    };
    const std::string en = "is in use by another program: process " + pid;
    const std::string ja = "を他のプログラムが使用中です: プロセス " + pid;
    const std::vector<Case> cases = {
        {kEnglish, {}, en},          {kEnglish, {"--list"}, en}, {kEnglish, {"--check"}, en},
        {kJapanese, {}, ja},         {kJapanese, {"--list"}, ja}, {kJapanese, {"--check"}, ja},
        {kEnglish, {"--main-firmware-only"}, en},
    };
    for (const Case& c : cases) {
        const std::string mode = c.args.empty() ? "update" : c.args.front();
        SCOPED_TRACE(c.env + " " + mode);
        CliRun r = Run({c.env}, c.args);
        EXPECT_EQ(r.exit, 9) << r.out;
        EXPECT_EQ(Count(r.out, c.held), 1) << r.out;
        for (const char* contradiction : {"No Nimbra", "Nimbraがパソコンに接続されていません", "Nimbraが接続されていません。",
                                          "COM?"})
            EXPECT_EQ(r.out.find(contradiction), std::string::npos) << contradiction << "\n" << r.out;
        if (c.env == kJapanese) ExpectJapaneseOnly(r.out);
    }
    CliRun json = Run({kEnglish}, {"--list", "--json"});
    EXPECT_EQ(json.exit, 9) << json.out;
    close(fd);
    ExpectLoggerUntouched();
    // Released, the same logger lists with success.
    EXPECT_EQ(Run({kEnglish}, {"--list"}).exit, 0);
}

// On a terminal one bar for the whole update: it never goes back (not at the
// network module either) and ends at 100 %. A run with nothing to do draws none.
TEST_F(CliOutput, ProgressBarOfTheWholeUpdate) {
    StartSim({"slow=30:cmd=40,times=0"});
    CliRun update = Run({kEnglish}, {}, true);
    EXPECT_EQ(update.exit, 0) << update.out;
    const std::regex bar(R"(\] +(\d+)% )");
    std::vector<int> percents;
    for (auto it = std::sregex_iterator(update.out.begin(), update.out.end(), bar); it != std::sregex_iterator(); ++it)
        percents.push_back(std::stoi((*it)[1]));
    ASSERT_FALSE(percents.empty()) << update.out;
    for (std::size_t i = 1; i < percents.size(); ++i)
        EXPECT_LE(percents[i - 1], percents[i]) << "the bar went back\n" << update.out;
    EXPECT_EQ(percents.back(), 100) << update.out;
    // Seen on the way: some of the main firmware, and the network module's stage.
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 50; })) << update.out;
    EXPECT_GE(std::set<int>(percents.begin(), percents.end()).size(), 4u) << update.out;
    // The time the write has taken, and once it says something, an estimate of the rest.
    EXPECT_TRUE(std::regex_search(update.out, std::regex(R"(\d+% \d+:\d\d elapsed, about \d+:\d\d left)"))) << update.out;
    for (const char* windowOnly : {"press the [Update] button", "Before processing"})
        EXPECT_EQ(update.out.find(windowOnly), std::string::npos) << windowOnly << "\n" << update.out;
    ExpectFlashHoldsImage();

    CliRun again = Run({kEnglish}, {}, true);
    EXPECT_EQ(again.exit, 0) << again.out;
    EXPECT_NE(again.out.find("Done: No firmware update is needed."), std::string::npos) << again.out;
    EXPECT_FALSE(std::regex_search(again.out, bar)) << again.out;
}

// Neither the program's folder nor the state folder takes the run log: the update
// still ends well, and the user reads where the log could not go, in the text and
// in the JSON outcome.
TEST_F(CliOutput, ARunLogThatGoesNowhereIsSaid) {
    std::ofstream(data_ / "UpDateMng.txt", std::ios::trunc) << "#T#:1.31\r\n#F#:1.31\r\n#N#:OFF\r\n#P#:OFF\r\n#W#:OFF\r\n";
    const fs::path prog = ProgramFolder("installed");
    nimbra::testsupport::ReadOnlyFolder readOnly(prog.string());
    if (!readOnly.ok()) GTEST_SKIP() << "no read-only folder can be made here: " << readOnly.why();
    // The state folder is there (the record of unfinished writes must be kept, or
    // nothing is written), but a folder stands at the run log's name.
    const fs::path stateHome = root_ / "log-state";
    fs::create_directories(stateHome / "nimbra-update" / "FlightMsg_3.txt" / "x");
    fs::permissions(stateHome / "nimbra-update", fs::perms::owner_all, fs::perm_options::replace);
    const std::string state = "XDG_STATE_HOME=" + stateHome.string();
    const std::string problem = "FlightMsg_3.txt could be written neither in " + prog.string() + ": ";
    const std::string stateFolder = " nor in " + (stateHome / "nimbra-update").string();

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        sim_.reset();
        StartSim();  // a logger at 1.30 each time
        const std::vector<std::string> args = json ? std::vector<std::string>{"--json"} : std::vector<std::string>{};
        CliRun r = Run({kEnglish, state}, args, false, (prog / "nimbra-update").string());
        EXPECT_EQ(r.exit, 0) << r.out;
        if (json) {
            EXPECT_NE(r.out.find("{\"event\":\"warning\",\"text\":\"Run log not written: " + problem), std::string::npos)
                << r.out;
            const auto outcome = r.out.find("{\"event\":\"outcome\",\"result\":");
            ASSERT_NE(outcome, std::string::npos) << r.out;
            const auto field = r.out.find(",\"logProblem\":\"" + problem, outcome);
            EXPECT_NE(field, std::string::npos) << r.out;
            EXPECT_NE(r.out.find(stateFolder, field), std::string::npos) << r.out;
        } else {
            const auto lines = Lines(r.out);
            const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("Run log not written: ", 0) == 0;
            });
            ASSERT_NE(said, lines.end()) << r.out;
            EXPECT_EQ(said->rfind("Run log not written: " + problem, 0), 0u) << *said;
            EXPECT_NE(said->find(stateFolder), std::string::npos) << *said;
            EXPECT_NE(r.out.find("Done: Update complete"), std::string::npos) << r.out;
        }
        ExpectFlashHoldsImage();
        EXPECT_FALSE(fs::exists(prog / "FlightMsg_3.txt"));
        EXPECT_FALSE(fs::exists(data_ / "FlightMsg_3.txt"));
    }
}

// Without --dir the run takes a folder that holds the firmware files, and names it
// when it is not the program's own: the current folder, the one chosen last in the
// window. A copy of the program in a folder of its own keeps that folder when
// neither holds them. (An installed program without either: scripts/package-test.sh.)
TEST_F(CliOutput, WithoutDirAFolderThatHoldsTheFiles) {
    const fs::path program = ProgramFolder("portable");
    StartSim();
    const fs::path config = root_ / "config";
    struct Case {
        const char* name;
        fs::path current;
        fs::path remembered;
        fs::path used;
        std::string note;
    };
    const Case cases[] = {
        {"the current folder", data_, "", data_, "Firmware folder: " + data_.string() + " (the current folder; "},
        {"the window's folder", root_, data_, data_,
         "Firmware folder: " + data_.string() + " (the one chosen last in the window; "},
        {"neither: the copy's own folder", root_, "", program, ""},
    };
    const fs::path before = fs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config);
        if (!c.remembered.empty()) {
            fs::create_directories(config / "nimbra-update");
            std::ofstream(config / "nimbra-update/settings.conf") << "FirmwareFolder=" << c.remembered.string() << "\n";
        }
        fs::current_path(c.current);
        CliRun r = nimbra::testsupport::RunCli({kEnglish, "XDG_CONFIG_HOME=" + config.string()},
                                              {(program / "nimbra-update").string(), "--check"}, false);
        fs::current_path(before);
        EXPECT_EQ(Count(r.out, "Dry run: nothing is written to the logger or to " + c.used.string() + "."), 1) << r.out;
        if (!c.note.empty()) {
            EXPECT_EQ(Count(r.out, c.note), 1) << r.out;
            EXPECT_EQ(r.exit, 0) << r.out;
        } else {
            EXPECT_EQ(Count(r.out, "Firmware folder: "), 0) << r.out;
        }
    }
    ExpectLoggerUntouched();
}

// ---- Real loggers on Linux: the command link reaches only the virtual bus ----

using RealLoggers = CliOutput;

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string() + " " + std::to_string(e.file_size()));
    std::sort(names.begin(), names.end());
    return names;
}

// On a PC with real loggers the command link reaches none. The port is looked at
// first: with nothing plugged in (no virtual bus) every command says that no Nimbra
// is connected (exit 3); with a bridge there (the simulator without its command
// link) the update and the check say, before touching anything, that the link
// cannot reach it and how to rewrite its main firmware (exit 16). Nothing is written.
TEST_F(RealLoggers, WithoutTheCommandLinkNothingIsTouched) {
    const auto before = Listing(data_);
    struct Case {
        std::string env;
        std::vector<std::string> args;
        int exit;
        std::string text;
    };
    const std::string none = "No Nimbra is connected";
    const std::vector<Case> nothingPlugged = {
        {kEnglish, {}, 3, none},
        {kJapanese, {}, 3, "Nimbraがパソコンに接続されていません"},
        {kEnglish, {"--check"}, 3, none},
        {kEnglish, {"--json"}, 3, "\"result\":\"no-logger\""},
        {kEnglish, {"--main-firmware-only"}, 3, none},
        {kEnglish, {"--list"}, 3, "No Nimbra logger"},
    };
    for (const Case& c : nothingPlugged) {
        SCOPED_TRACE("nothing plugged in: " + c.env + " " + (c.args.empty() ? "update" : c.args.front()));
        CliRun r = Run({c.env, "-NIMBRA_VIRTUAL_BUS"}, c.args);
        EXPECT_EQ(r.exit, c.exit) << r.out;
        EXPECT_EQ(Count(r.out, c.text), 1) << r.out;
        EXPECT_EQ(r.out.find("command link"), std::string::npos) << r.out;
        if (c.env == kJapanese) ExpectJapaneseOnly(r.out);
    }

    StartSim({}, false);
    // The bus of such a PC: the bridge's entries and the mark, no command link.
    EXPECT_TRUE(fs::exists(root_ / "bus/no-command-link"));
    EXPECT_TRUE(fs::exists(root_ / "bus/COM3"));
    for (const auto& e : fs::directory_iterator(root_ / "bus"))
        EXPECT_NE(e.path().filename().string().rfind("link-", 0), 0u) << e.path();
    const std::string en = "cannot reach the Nimbra's command link";
    const std::vector<Case> bridgeThere = {
        {kEnglish, {}, 16, en},
        {kJapanese, {}, 16, "コマンド通信が届きません"},
        {kEnglish, {"--check"}, 16, en},
        {kEnglish, {"--json"}, 16, "\"result\":\"no-command-link\""},
        {kEnglish, {"--list"}, 0, "COM3  a Nimbra's bridge"},
    };
    for (const Case& c : bridgeThere) {
        SCOPED_TRACE("a bridge without its command link: " + c.env + " " + (c.args.empty() ? "update" : c.args.front()));
        CliRun r = Run({c.env}, c.args);
        EXPECT_EQ(r.exit, c.exit) << r.out;
        EXPECT_EQ(Count(r.out, c.text), 1) << r.out;
        if (c.exit == 16) {
            EXPECT_NE(r.out.find("--main-firmware-only"), std::string::npos) << r.out;
        }
        if (c.env == kJapanese) ExpectJapaneseOnly(r.out);
    }
    ExpectLoggerUntouched();
    EXPECT_EQ(TranscriptCount("command link"), 0);
    EXPECT_EQ(Listing(data_), before);
    sim_->Stop();
    EXPECT_FALSE(fs::exists(root_ / "bus/no-command-link"));
}

// The main firmware alone on a logger whose command link cannot be reached (the
// simulator without it): written and verified through the bridge, the logger
// restarted; the versions cannot be read afterwards, and the run says so.
TEST_F(RealLoggers, MainFirmwareOnlyWithoutTheCommandLink) {
    const fs::path program = ProgramFolder("program");
    StartSim({}, false);
    CliRun r = Run({kJapanese}, {"--main-firmware-only"}, false, (program / "nimbra-update").string());
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(Count(r.out, "このシステムではNimbraのバージョンを読み取れません"), 1) << r.out;
    ExpectJapaneseOnly(r.out);
    ExpectFlashHoldsImage();
    EXPECT_EQ(TranscriptCount("boot loader started"), 1);
    EXPECT_EQ(TranscriptCount("command link"), 0);
    EXPECT_NE(sim_->CurrentMode(0), nimbra::sim::Mode::BootLoader);
}

// --main-firmware-only rewrites the main firmware through the flash library alone:
// the bridge and the boot loader, no command-link request on the way, the run log
// beside the program, the logger restarted with the new firmware.
TEST_F(RealLoggers, MainFirmwareOnlyThroughTheLibrary) {
    const fs::path program = ProgramFolder("program");
    StartSim();
    CliRun r = Run({kEnglish}, {"--main-firmware-only"}, false, (program / "nimbra-update").string());
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("Only the main firmware is rewritten"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The logger now reports main firmware 1.31"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Done: Update complete"), std::string::npos) << r.out;
    ExpectFlashHoldsImage();
    EXPECT_EQ(TranscriptCount("boot loader started"), 1);
    EXPECT_NE(sim_->CurrentMode(0), nimbra::sim::Mode::BootLoader);
    // Nothing asked of the command link before or during the write; the module untouched.
    const auto transcript = sim_->Transcript(0);
    const auto boot = std::find_if(transcript.begin(), transcript.end(),
                                   [](const std::string& l) { return l.find("boot loader started") != std::string::npos; });
    EXPECT_TRUE(std::none_of(transcript.begin(), boot,
                             [](const std::string& l) { return l.find("command link: rx") != std::string::npos; }));
    EXPECT_EQ(TranscriptCount("EBSTS"), 0);
    EXPECT_EQ(TranscriptCount("ICHIP"), 0);
    EXPECT_TRUE(sim_->NetRecords(0).empty());
    const auto log = ReadFile(program / "FlightMsg_3.txt");
    const std::string text(log.begin(), log.end());
    EXPECT_TRUE(text.ends_with("Firmware Update Success !!\r\n")) << text;
}

// Ctrl-C during the write stops it at the next block and takes the logger out of
// its boot mode, as in a whole update; the run log says where it stopped.
TEST_F(RealLoggers, MainFirmwareOnlyStopsAtTheNextBlock) {
    const fs::path program = ProgramFolder("program");
    StartSim({"slow=100:cmd=40,times=0"});
    bool sent = false;
    CliRun r = Run({kEnglish}, {"--main-firmware-only"}, false, (program / "nimbra-update").string(),
                   [&](const std::string& out, pid_t pid) {
                       if (!sent && out.find("Updating the main firmware [") != std::string::npos) {
                           sent = true;
                           kill(pid, SIGINT);
                       }
                   });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exit, 14) << r.out;
    EXPECT_NE(r.out.find("Stopping at the next block"), std::string::npos) << r.out;
    EXPECT_NE(sim_->CurrentMode(0), nimbra::sim::Mode::BootLoader);
    const auto image = ReadFile(data_ / "Nimbra.bin");
    const auto flash = sim_->Flash(0);
    ASSERT_GE(flash.size(), image.size());
    EXPECT_FALSE(std::equal(image.begin(), image.end(), flash.begin()));
    const auto log = ReadFile(program / "FlightMsg_3.txt");
    const std::string text(log.begin(), log.end());
    EXPECT_TRUE(text.ends_with("Programming(Cancel)\r\n")) << text;
}

}  // namespace
