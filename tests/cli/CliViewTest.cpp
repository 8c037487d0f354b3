// How the command line's view draws its progress bar on a terminal that reads
// escape sequences and on one that does not (a Windows console where they cannot
// be switched on): there the bar's line is drawn over with blanks, and no escape
// byte is written at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/CliView.h"
#include "cli/Console.h"

// The terminal as these tests have it: 40 columns. (The real console's halves are
// the program's; the view only asks these.)
namespace nimbra::cli {
bool IsTerminal(std::FILE*) { return true; }
int TerminalColumns(std::FILE*) { return 40; }
bool TerminalSequences(std::FILE*) { return true; }
}  // namespace nimbra::cli

namespace nimbra::cli {
namespace {

std::string Drawn(bool sequences) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    {
        CliView view(OutputMode::Terminal, out);
        view.SetTerminalSequences(sequences);
        view.SetStatusText("Writing");
        view.SetWholeProgress(10);
        view.Note("note", "a line above the bar");
        view.SetWholeProgress(20);
        view.FinishLine();
    }
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return text;
}

TEST(CliView, BarLineIsClearedAsTheTerminalCan) {
    const std::string withSequences = Drawn(true);
    EXPECT_NE(withSequences.find("\r\x1b[K[###"), std::string::npos) << withSequences;

    const std::string plain = Drawn(false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    // Drawn over with blanks up to the last column but one, back to the start, then
    // the bar or the line.
    const std::string blank = "\r" + std::string(39, ' ') + "\r";
    EXPECT_NE(plain.find(blank + "[###"), std::string::npos) << plain;
    EXPECT_NE(plain.find(blank + "a line above the bar\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find(blank + "[######------------------------]  20% W"), std::string::npos) << plain;
}

}  // namespace
}  // namespace nimbra::cli
