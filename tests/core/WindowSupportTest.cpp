// What the window decides before it shows: the language of its texts (option,
// satellite beside the program, locale) and the folder it takes the firmware from,
// on real folders and the real English satellite; and what it says once a run has
// ended beyond the product's own texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/AppHelpers.h"
#include "core/Explain.h"
#include "core/FirmwareFolder.h"
#include "core/Settings.h"
#include "core/UpdateCore.h"
#include "common/Language.h"
#include "ReadOnlyFolder.h"
#include "RecordingView.h"
#include "TempDir.h"

using namespace nimbra::core;

namespace fs = std::filesystem;

namespace nimbra {
namespace {

using testsupport::TempDir;

// The locale variables for one case; the old values come back at the end.
class Locale {
public:
    Locale(const char* lcAll, const char* lcMessages, const char* lang) {
        for (const char* v : kVars) saved_.push_back(std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt);
        Set("LC_ALL", lcAll);
        Set("LC_MESSAGES", lcMessages);
        Set("LANG", lang);
    }
    ~Locale() {
        for (std::size_t i = 0; i < 3; ++i) Set(kVars[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }

private:
    static void Set(const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    static constexpr const char* kVars[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST(WindowLanguage, OptionThenSatelliteBesideTheProgramThenLocale) {
    TempDir tmp("nlang");
    ASSERT_FALSE(tmp.path().empty());
    // An installed tree: the English satellite in lang/en/, nothing beside the program.
    fs::create_directories(tmp / "installed/lang/en");
    fs::copy_file(NIMBRA_EN_RES_PATH, tmp / "installed/lang/en/NimbraUpdateRes.so");
    // A portable copy with the English satellite copied beside the program.
    fs::create_directories(tmp / "portable");
    fs::copy_file(NIMBRA_EN_RES_PATH, tmp / "portable/NimbraUpdateRes.so");
    // A copy without any satellite.
    fs::create_directories(tmp / "bare");

    struct Case {
        const char* name;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* option;
        const char* folder;
        const char* expected;
        bool problem = false;
    };
    const Case cases[] = {
        {"Japanese locale", nullptr, nullptr, "ja_JP.UTF-8", "", "installed", "ja"},
        {"English locale", nullptr, nullptr, "en_US.UTF-8", "", "installed", "en"},
        {"C locale", nullptr, nullptr, "C", "", "installed", "en"},
        {"no locale at all", nullptr, nullptr, nullptr, "", "installed", "en"},
        {"LC_ALL before LANG", "ja_JP.UTF-8", nullptr, "en_US.UTF-8", "", "installed", "ja"},
        {"LC_MESSAGES before LANG", nullptr, "en_GB.UTF-8", "ja_JP.UTF-8", "", "installed", "en"},
        {"--lang en under a Japanese locale", nullptr, nullptr, "ja_JP.UTF-8", "en", "installed", "en"},
        {"--lang ja under an English locale", nullptr, nullptr, "en_US.UTF-8", "ja", "installed", "ja"},
        {"a satellite beside the program wins over the locale", nullptr, nullptr, "ja_JP.UTF-8", "", "portable", "en"},
        {"--lang wins over the satellite beside", nullptr, nullptr, "en_US.UTF-8", "ja", "portable", "ja"},
        {"English asked for, none installed", nullptr, nullptr, "en_US.UTF-8", "", "bare", "ja", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Locale locale(c.lcAll, c.lcMessages, c.lang);
        std::string problem;
        EXPECT_EQ(UseLanguage(c.option, tmp / c.folder, &problem), c.expected);
        EXPECT_EQ(CurrentLanguage(), c.expected);
        EXPECT_EQ(LoadMessage(1004), std::string(c.expected) == "ja" ? "アップデート完了" : "Update complete");
        EXPECT_EQ(LoadMessage(3220), std::string(c.expected) == "ja" ? "はい(&Y)" : "&Yes");
        EXPECT_EQ(problem.empty(), !c.problem) << problem;
        if (c.problem) {
            EXPECT_NE(problem.find(tmp / "bare/lang/en/NimbraUpdateRes.so"), std::string::npos) << problem;
        }
    }
    UseBuiltInResources();
}

TEST(FirmwareFolder, WhereTheWindowLooksFirst) {
    TempDir tmp("nfold");
    ASSERT_FALSE(tmp.path().empty());
    for (const char* f : {"given", "remembered", "program", "admin-program"}) fs::create_directories(tmp / f);
    std::ofstream(tmp / "given/Nimbra.hex") << "";
    std::ofstream(tmp / "admin-program/UpDateMng.txt") << "";

    struct Case {
        const char* name;
        std::string given, remembered, program;
        std::string expected;
        std::string problem = "";
    };
    // As the package installs it: read-only for the user (a system folder here).
    const std::string installed = "/usr/lib";
    const Case cases[] = {
        {"the command line first", tmp / "given", tmp / "remembered", tmp / "program", tmp / "given"},
        {"a file stands for its folder", tmp / "given/Nimbra.hex", "", installed, tmp / "given"},
        {"a relative path, made whole", "given/../given/", "", installed, tmp / "given"},
        {"no folder given: the one remembered", "", tmp / "remembered", tmp / "program", tmp / "remembered"},
        {"a given path that is no folder is passed over", tmp / "missing", tmp / "remembered", installed,
         tmp / "remembered", tmp / "missing"},
        {"a remembered folder that is gone", "", tmp / "gone", tmp / "program", tmp / "program"},
        {"a portable copy: its own folder", "", "", tmp / "program", tmp / "program"},
        {"installed, nothing chosen: none", "", "", installed, ""},
        {"installed, firmware put beside by an administrator", "", "", tmp / "admin-program", tmp / "admin-program"},
    };
    // The administrator's copy cannot be written by the user who runs it.
    testsupport::ReadOnlyFolder admin(tmp / "admin-program");
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program == tmp / "admin-program" && !admin.ok()) {
            ADD_FAILURE() << "no read-only folder can be made here: " << admin.why();
            continue;
        }
        std::string problem = "unset";
        EXPECT_EQ(StartFolder(c.given, c.remembered, c.program, &problem), c.expected);
        EXPECT_EQ(problem, c.problem);
    }
    fs::current_path(cwd);
    EXPECT_FALSE(PortableProgramFolder(tmp / "admin-program"));
    EXPECT_TRUE(HoldsFirmwareFiles(tmp / "admin-program"));
    EXPECT_FALSE(HoldsFirmwareFiles(tmp / "program"));
    EXPECT_FALSE(PortableProgramFolder(installed));
    EXPECT_TRUE(PortableProgramFolder(tmp / "program"));
}

// The command line without --dir: a folder that holds the files, never an installed
// program's own folder without them.
TEST(FirmwareFolder, WhereTheCommandLineLooksWithoutDir) {
    TempDir tmp("nclif");
    ASSERT_FALSE(tmp.path().empty());
    for (const char* f : {"remembered", "emptied", "program", "program-with-files", "cwd", "cwd-with-files"})
        fs::create_directories(tmp / f);
    for (const char* f : {"remembered/UpDateMng.txt", "program-with-files/Nimbra.hex", "cwd-with-files/Nimbra.hex"})
        std::ofstream(tmp / f) << "";
    const std::string installed = "/usr/lib";  // the package's: read-only, no firmware
    struct Case {
        const char* name;
        std::string remembered, program, current;
        std::string folder;
        FolderChoice choice;
    };
    const Case cases[] = {
        {"the window's folder first", tmp / "remembered", tmp / "program-with-files", tmp / "cwd-with-files",
         tmp / "remembered", FolderChoice::Remembered},
        {"a remembered folder without the files is passed over", tmp / "emptied", tmp / "program-with-files",
         tmp / "cwd-with-files", tmp / "program-with-files", FolderChoice::Program},
        {"a remembered folder that is gone", tmp / "gone", installed, tmp / "cwd-with-files", tmp / "cwd-with-files",
         FolderChoice::Current},
        {"installed: the current folder holding the files", "", installed, tmp / "cwd-with-files",
         tmp / "cwd-with-files", FolderChoice::Current},
        {"installed, no files anywhere: none", tmp / "emptied", installed, tmp / "cwd", "", FolderChoice::None},
        {"a portable copy without files: its own folder", "", tmp / "program", tmp / "cwd", tmp / "program",
         FolderChoice::Portable},
        {"a portable copy, files in the current folder", "", tmp / "program", tmp / "cwd-with-files",
         tmp / "cwd-with-files", FolderChoice::Current},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLineFolder chosen = ChooseCommandLineFolder(c.remembered, c.program, c.current);
        EXPECT_EQ(chosen.folder, c.folder);
        EXPECT_EQ(chosen.choice, c.choice);
    }
}

// What an update from a folder lacks follows UpDateMng.txt: a part it switches off
// needs no file; without the list every part is rewritten; without the command link
// only the main firmware can be.
TEST(FirmwareFolder, WhatAnUpdateFromTheFolderLacks) {
    TempDir tmp("nlack");
    ASSERT_FALSE(tmp.path().empty());
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string list;  // UpDateMng.txt; empty: none
        Names present;
        bool link;
        Names missing;
    };
    const std::string all = "#F# 1.31\n#N# 2.01\n#P# 2.01\n#W# 1\n";
    const Case cases[] = {
        {"an empty folder", "", {}, true, {"Nimbra.hex", "Nimbra_809.imf", "Nimbra_810.imf", "Nimbra.img"}},
        {"everything there", all, {"Nimbra.hex", "Nimbra_809.imf", "Nimbra_810.imf", "Nimbra.img"}, true, {}},
        {"web content and #P# loggers off", "#F# 1.31\n#N# 2.01\n#P# OFF\n#W# OFF\n", {"Nimbra.hex"}, true,
         {"Nimbra_809.imf"}},
        {"main firmware off", "#F# OFF\n#N# OFF\n#P# 2.01\n#W# OFF\n", {"Nimbra_809.imf"}, true,
         {"Nimbra_810.imf"}},
        {"no list: every part", "", {"Nimbra.hex", "Nimbra_809.imf", "Nimbra.img"}, true, {"Nimbra_810.imf"}},
        {"no command link: the main firmware alone", "", {"Nimbra.hex"}, false, {}},
        {"no command link, no HEX file", all, {"Nimbra_809.imf"}, false, {"Nimbra.hex"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = tmp / std::to_string(n++);
        fs::create_directories(folder);
        if (!c.list.empty()) std::ofstream(folder / "UpDateMng.txt") << c.list;
        for (const std::string& f : c.present) std::ofstream(folder / f) << "x";
        EXPECT_EQ(MissingFirmwareFiles(folder.string(), c.link), c.missing);
    }
    // In the user's words, listed as the language lists.
    UseBuiltInResources();
    EXPECT_EQ(MissingFilesInWords({"Nimbra.hex", "Nimbra_810.imf"}),
              "メインファームウェア（Nimbra.hex）、ネットワークモジュールのファームウェア（Nimbra_810.imf）");
    EXPECT_EQ(MissingFilesInWords({}), "");
}

// The folder chosen in the window is kept in the program's own settings folder;
// the file the window's toolkit kept under the company's name is read once, its
// folder taken over, and removed.
TEST(Settings, TheFolderChosenLastAndTheOldFileReadOnce) {
    TempDir tmp("nset");
    ASSERT_FALSE(tmp.path().empty());
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    const fs::path oldFile = tmp / "config/KORVAT CORPORATION/Nimbra_Update.conf";
    fs::create_directories(oldFile.parent_path());
    // As the toolkit writes a value with a comma (quoted) and characters it escapes.
    std::ofstream(oldFile) << "[General]\nFirmwareFolder=\"/home/\\x5c71\\x7530/a, b\"\nOther=1\n";

    EXPECT_EQ(SettingsFilePath(), tmp / "config/nimbra-update/settings.conf");
    EXPECT_EQ(RememberedFirmwareFolder(), "/home/山田/a, b");
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_FALSE(fs::exists(oldFile.parent_path()));
    // Read once: from now on the new file alone counts.
    fs::create_directories(oldFile.parent_path());
    std::ofstream(oldFile) << "[General]\nFirmwareFolder=/elsewhere\n";
    EXPECT_EQ(RememberedFirmwareFolder(), "/home/山田/a, b");

    EXPECT_TRUE(RememberFirmwareFolder("/srv/ファーム"));
    EXPECT_EQ(RememberedFirmwareFolder(), "/srv/ファーム");
    std::string why;
    EXPECT_FALSE(RememberFirmwareFolder("/a\nb", &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(RememberedFirmwareFolder(), "/srv/ファーム");

    if (before) setenv("XDG_CONFIG_HOME", before->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

// A run log that neither the firmware folder nor the state folder took is said
// under the status line whatever the end (the command line says it too); a failed
// library run's box names it where it would name the log. A path the library never
// saw leaves its words an earlier run's: nothing of them is said.
TEST(RunEndWords, ARunLogThatWentNowhereIsSaid) {
    const std::string problem = "FlightMsg_3.txt could be written neither in /opt/x: read-only nor in /s: not a folder";
    const std::string nowhere = FillTextFields(LoadMessage(3113), {problem});
    const std::string failed = FormatMessage(LoadMessage(1003), {-10});
    const std::string reason = FillTextFields(LoadMessage(3200), {"no announce"});
    struct Case {
        const char* name;
        Outcome outcome;
        bool pathRefused;
        std::string logProblem;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"updated", Outcome::Updated, false, problem, {"status:" + LoadMessage(1004) + "\n" + nowhere}},
        {"stopped", Outcome::Stopped, false, problem, {"status:" + LoadMessage(1004) + "\n" + nowhere}},
        {"updated, the log written", Outcome::Updated, false, "", {}},
        {"library failed",
         Outcome::MainFailed,
         false,
         problem,
         {"status:" + failed + "\n" + reason, "box(ok):" + failed + "\n" + reason + "\n" + nowhere,
          "status:" + failed + "\n" + reason + "\n" + nowhere}},
        {"path refused", Outcome::MainFailed, true, problem, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::RunOutcome run;
        run.outcome = c.outcome;
        run.code = -10;
        run.pathRefused = c.pathRefused;
        run.library.reason = "no announce";
        run.library.logProblem = c.logProblem;
        test::RecordingView view;
        ExplainOutcome(view, run, LoadMessage(1004));
        std::vector<std::string> shown;
        for (const std::string& e : view.events)
            if (e.rfind("status:", 0) == 0 || e.rfind("box(", 0) == 0) shown.push_back(e);
        if (c.pathRefused) {
            for (const std::string& e : shown) EXPECT_EQ(e.find(problem), std::string::npos) << e;
        } else {
            EXPECT_EQ(shown, c.events);
        }
    }
}

}  // namespace
}  // namespace nimbra
