// The console on Windows: the console's own handles, and a console control handler
// for the stop requests. Windows runs the handler on a thread of its own.
#include "cli/Console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <io.h>
#include <vector>

#include "maker/win32/DllLoading.h"
#include "platform/Win32Util.h"

namespace nimbra::cli {
namespace {

std::atomic<StopCallback> g_onStop{nullptr};
std::atomic<int> g_count{0};

// The console's output code page as the user had it, put back at every end
// (return, exit, a Ctrl-C before the run watches for it, the console closing), so
// that the user's cmd is not left in UTF-8.
UINT g_userCodePage = 0;  // 0: not changed
std::atomic<bool> g_restored{false};

void RestoreConsole() {
    if (g_restored.exchange(true)) return;
    if (g_userCodePage != 0) SetConsoleOutputCP(g_userCodePage);
}

HANDLE ConsoleOf(std::FILE* out) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out))); }

BOOL WINAPI OnControl(DWORD event) {
    StopCallback onStop = g_onStop.load();
    if (!onStop) {
        // Nothing to stop safely yet: the process ends as Windows ends it, with the
        // console as the user had it.
        RestoreConsole();
        return FALSE;
    }
    onStop(g_count.fetch_add(1) + 1);
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return TRUE;
    default:
        // The window is closing, or the session ends: Windows ends the process
        // when this handler returns (or a few seconds later). Hold it back so that
        // the run can leave boot mode and close the port; the program's own end
        // ends this thread too.
        RestoreConsole();
        Sleep(10000);
        return TRUE;
    }
}

}  // namespace

void PrepareConsole() {
    // The texts are UTF-8 (Japanese included); a console shows them only in that
    // code page. A pipe or file gets the bytes as they are.
    const UINT codePage = GetConsoleOutputCP();  // 0: no console
    if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) g_userCodePage = codePage;
    std::atexit(&RestoreConsole);
    SetConsoleCtrlHandler(&OnControl, TRUE);
}

// The bar's line is drawn over with blanks, never cleared with ESC [ K: a classic
// console shows the sequence as text, and one that accepts the mode for escape
// sequences may still not act on it (Wine's does not), so the mode's answer
// proves nothing. Blanks and a carriage return are right on every console.
bool TerminalSequences(std::FILE*) { return false; }

bool IsTerminal(std::FILE* out) {
    DWORD mode = 0;
    return GetConsoleMode(ConsoleOf(out), &mode) != 0;
}

int TerminalColumns(std::FILE* out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(out), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

void WatchStopRequests(StopCallback onStop) { g_onStop.store(onStop); }

}  // namespace nimbra::cli

// The wide arguments, as the user typed them, become UTF-8 once: the ANSI argv
// would have lost every character outside the ANSI code page, and the program's
// texts are UTF-8 throughout.
int wmain(int argc, wchar_t** argv) {
    // Before anything loads a DLL by name: never from the current folder.
    nimbra::maker::RestrictDllSearch();
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(nimbra::platform::win32::Narrow(argv[i]));
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return nimbra::cli::Main(argc, pointers.data());
}
