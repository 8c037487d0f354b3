// The console on Windows: the console's own handles, and a console control handler
// for the stop requests. Windows runs the handler on a thread of its own.
#include "cli/Console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <io.h>
#include <vector>

#include "platform/Win32Util.h"

namespace nimbra::cli {
namespace {

std::atomic<StopCallback> g_onStop{nullptr};
std::atomic<int> g_count{0};

HANDLE ConsoleOf(std::FILE* out) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out))); }

BOOL WINAPI OnControl(DWORD event) {
    StopCallback onStop = g_onStop.load();
    if (!onStop) return FALSE;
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
        Sleep(10000);
        return TRUE;
    }
}

}  // namespace

void PrepareConsole() {
    // The texts are UTF-8 (Japanese included); a console shows them only in that
    // code page. A pipe or file gets the bytes as they are.
    SetConsoleOutputCP(CP_UTF8);
}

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

void WatchStopRequests(StopCallback onStop) {
    g_onStop.store(onStop);
    SetConsoleCtrlHandler(&OnControl, TRUE);
}

}  // namespace nimbra::cli

// The wide arguments, as the user typed them, become UTF-8 once: the ANSI argv
// would have lost every character outside the ANSI code page, and the program's
// texts are UTF-8 throughout.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(nimbra::platform::win32::Narrow(argv[i]));
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return nimbra::cli::Main(argc, pointers.data());
}
