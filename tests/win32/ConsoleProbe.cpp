// Runs a program in this console as a user's cmd would and says what it left
// behind: the console's output code page before and after, and its exit code.
// The console test (tests/wine/console_under_wine.sh) runs it in a terminal.
//
//   nimbra_console_probe CODEPAGE PROGRAM [ARGS...]
//
// Sets the console's output code page to CODEPAGE, runs PROGRAM in the same
// console and waits for it, then prints "exit: N" and "code page after: N".
// A Ctrl-C typed meanwhile goes to PROGRAM; the probe itself waits on.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {
BOOL WINAPI KeepWaiting(DWORD) { return TRUE; }
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: nimbra_console_probe CODEPAGE PROGRAM [ARGS...]\n");
        return 2;
    }
    // A handler of its own rather than ignoring Ctrl-C: that flag would pass on to
    // the program and keep the event from it.
    SetConsoleCtrlHandler(&KeepWaiting, TRUE);
    const UINT codePage = static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10));
    if (!SetConsoleOutputCP(codePage)) {
        std::printf("no console, or code page %u refused\n", codePage);
        return 2;
    }
    std::wstring line;
    for (int i = 2; i < argc; ++i) {
        if (i > 2) line += L' ';
        line += L'"' + std::wstring(argv[i]) + L'"';
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process)) {
        std::printf("cannot start the program: error %lu\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::printf("\nexit: %lu\ncode page after: %u\n", code, GetConsoleOutputCP());
    return 0;
}
