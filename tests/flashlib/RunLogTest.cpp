// Where the run log lands: real folders, a planted symlink, places that cannot be
// written even by root (a path through a regular file, a read-only filesystem).
#include "platform/ProgramFolder.h"
#include "flashlib/RunLog.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using nimbra::testsupport::TempDir;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

const char* const kLog = "Port Open(9600)\r\nInvalid Device";

TEST(RunLog, GoesToTheProgramFolderFirstElseThePrivateStateFolder) {
    struct Case {
        const char* name;
        std::string program;   // relative to the temp folder, or absolute
        const char* expected;  // "program", "state" or "" (nowhere)
    };
    const Case cases[] = {
        {"writable program folder", "prog", "program"},
        {"program folder below a regular file", "file/prog", "state"},
        {"program folder that does not exist", "gone", "state"},
        {"program folder on a read-only filesystem", "/proc/self", "state"},
        // Writable for root, but the package manager's: an installed program run with sudo.
        {"program folder under /usr", "/usr/lib", "state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("nrl");
        ASSERT_FALSE(tmp.path().empty());
        fs::create_directory(tmp / "prog");
        std::ofstream(tmp / "file") << "x";
        const std::string program = c.program[0] == '/' ? c.program : tmp / c.program;
        // The state folder's parents do not exist yet: they are made on the way.
        const std::string state = tmp / "home/.local/state/nimbra-update";

        const std::string written = nimbra::flash::WriteRunLog(kLog, 7, program, state);

        const std::string expected =
            std::string(c.expected) == "program" ? program + "/FlightMsg_7.txt" : state + "/FlightMsg_7.txt";
        EXPECT_EQ(written, expected);
        EXPECT_EQ(ReadText(expected), kLog);
        if (std::string(c.expected) == "state") {
            EXPECT_EQ(Mode(state) & 0777, 0700u);
            // Nothing left in the program folder (had a write gone there, take it away).
            EXPECT_FALSE(fs::exists(program + "/FlightMsg_7.txt")) << program;
            std::error_code ec;
            if (c.program[0] == '/') fs::remove(program + "/FlightMsg_7.txt", ec);
        }
        // The mode a plain create gives: readable as before, whoever reads it.
        const mode_t mask = umask(022);
        umask(mask);
        EXPECT_EQ(Mode(expected) & 0777, 0666u & ~mask);
        // Nothing else is left behind: no temporary file in either folder.
        for (const std::string& folder : {program, state}) {
            if (folder.rfind(tmp.path(), 0) != 0) continue;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                EXPECT_EQ(entry.path().filename(), "FlightMsg_7.txt") << entry.path();
        }
    }
}

TEST(RunLog, APlantedSymlinkIsReplacedAndItsTargetUntouched) {
    TempDir tmp("nrl");
    fs::create_directory(tmp / "prog");
    std::ofstream(tmp / "victim") << "precious";
    fs::create_symlink(tmp / "victim", tmp / "prog/FlightMsg_3.txt");
    // A dangling link would make a plain create-or-truncate create its target.
    fs::create_symlink(tmp / "planted", tmp / "prog/FlightMsg_4.txt");

    EXPECT_EQ(nimbra::flash::WriteRunLog(kLog, 3, tmp / "prog", ""), tmp / "prog/FlightMsg_3.txt");
    EXPECT_EQ(nimbra::flash::WriteRunLog(kLog, 4, tmp / "prog", ""), tmp / "prog/FlightMsg_4.txt");

    EXPECT_EQ(ReadText(tmp / "victim"), "precious");
    EXPECT_FALSE(fs::exists(tmp / "planted"));
    for (const char* name : {"prog/FlightMsg_3.txt", "prog/FlightMsg_4.txt"}) {
        EXPECT_TRUE(S_ISREG(Mode(tmp / name))) << name;
        EXPECT_EQ(ReadText(tmp / name), kLog) << name;
    }
}

TEST(RunLog, AStateFolderThatIsNotPrivatelyOwnedIsNotUsed) {
    TempDir tmp("nrl");
    std::ofstream(tmp / "file") << "x";
    const std::string unwritable = tmp / "file/prog";

    // Open to others: someone else could read or swap the logs.
    fs::create_directory(tmp / "open");
    fs::permissions(tmp / "open", fs::perms(0777));
    // A symlink in place of the folder: it may lead anywhere.
    fs::create_directory(tmp / "elsewhere");
    fs::permissions(tmp / "elsewhere", fs::perms(0700));
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");

    for (const char* state : {"open", "link"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(nimbra::flash::WriteRunLog(kLog, 5, unwritable, tmp / state), "");
        EXPECT_FALSE(fs::exists(tmp / (std::string(state) + "/FlightMsg_5.txt")));
    }
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
    // Nowhere to go is said, with both places and why each refused.
    std::string problem = "stale";
    EXPECT_EQ(nimbra::flash::WriteRunLog(kLog, 5, unwritable, tmp / "open", &problem), "");
    EXPECT_EQ(problem, "FlightMsg_5.txt could be written neither in " + unwritable + ": Not a directory nor in " +
                           (tmp / "open") + ": others may use it");
    EXPECT_NE(nimbra::flash::WriteRunLog(kLog, 5, tmp.path(), tmp / "open", &problem), "");
    EXPECT_EQ(problem, "");
    // Relative or missing state folder: nowhere to go.
    EXPECT_EQ(nimbra::flash::WriteRunLog(kLog, 5, unwritable, ""), "");
    EXPECT_EQ(nimbra::flash::WriteRunLog(kLog, 5, unwritable, "relative/state"), "");
}

// The user's folders follow their XDG variable, else HOME; a relative value is
// invalid by the XDG rules and ignored; with neither, none, and why.
TEST(RunLog, TheUsersFoldersFollowTheirXdgVariableElseHome) {
    struct Case {
        const char* variable;
        std::string (*folder)(std::string*);
        const char* fromVariable;
        const char* fromHome;
    };
    const Case cases[] = {
        {"XDG_STATE_HOME", nimbra::platform::UserStateFolder, "/x/nimbra-update", "/h/.local/state/nimbra-update"},
        {"XDG_CACHE_HOME", nimbra::platform::UserCacheFolder, "/x/nimbra-update", "/h/.cache/nimbra-update"},
    };
    const char* savedHome = std::getenv("HOME");
    const std::string keepHome = savedHome ? savedHome : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const char* saved = std::getenv(c.variable);
        const std::string keep = saved ? saved : "";
        std::string why;
        setenv(c.variable, "/x", 1);
        setenv("HOME", "/h", 1);
        EXPECT_EQ(c.folder(&why), c.fromVariable);
        setenv(c.variable, "relative", 1);
        EXPECT_EQ(c.folder(&why), c.fromHome);
        unsetenv(c.variable);
        EXPECT_EQ(c.folder(&why), c.fromHome);
        EXPECT_EQ(why, "");
        unsetenv("HOME");
        EXPECT_EQ(c.folder(&why), "");
        EXPECT_EQ(why, std::string("neither ") + c.variable + " nor HOME is set");
        if (saved) setenv(c.variable, keep.c_str(), 1);
        if (savedHome) setenv("HOME", keepHome.c_str(), 1);
    }
}

}  // namespace
