// What the command line needs of its console: whether output goes to a terminal,
// its width, and the user's request to stop (Ctrl-C and the like).
// Console_posix.cpp: isatty, TIOCGWINSZ, a thread that waits for SIGINT, SIGTERM
// and SIGHUP. Console_win32.cpp: the console's handles and a console control
// handler (Ctrl-C, Ctrl-Break, the window closed, log-off, shut-down).
#pragma once

#include <cstdio>
#include <string>

namespace nimbra::cli {

// The command line's own entry (main.cpp), its arguments in UTF-8. The OS's entry
// point lives with the console: on POSIX main passes argv as it is (the locale is
// UTF-8); on Windows wmain converts the wide arguments once, so that a folder of
// any name arrives whole whatever the ANSI code page.
int Main(int argc, char** argv);

// Sets the console up for the program's UTF-8 output (Windows: the UTF-8 output
// code page, put back when the program ends, however it ends). Call first.
void PrepareConsole();

bool IsTerminal(std::FILE* out);

// Whether the terminal of `out` reads escape sequences (ESC [ K): a POSIX terminal
// does; on a Windows console the program writes none.
bool TerminalSequences(std::FILE* out);

// Columns of the terminal, 80 when it does not say.
int TerminalColumns(std::FILE* out);

// From now on each stop request calls `onStop(count)` (count: requests so far,
// from 1) on a thread of the console's, never inside a serial read or sleep of the
// program's own threads. Call before any other thread is made: on POSIX every
// thread must inherit the blocked signals.
using StopCallback = void (*)(int count);
void WatchStopRequests(StopCallback onStop);

}  // namespace nimbra::cli
