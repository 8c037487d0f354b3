// A plain Windows caller of KorvatSarnUpdate.dll: it uses the library's six
// exports and nothing else (no message pump of its own is registered), as a
// program written against the library's interface would. A thread timer ticks
// every 20 ms while KorvatSarnUpdate blocks; its ticks can only arrive when the
// library dispatches the thread's messages itself (without that: none at all).
//
//   nimbra_pump_caller FIRMWARE_PATH
//
// The path is handed over as such a caller does: converted from its wide form
// with the ANSI code page. Prints the result, the ticks during the call and the
// steps they saw; exit 0 when the update succeeded with at least 5 ticks inside
// the call, one of them seeing a step of the running update (1 to 9).
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

#include "flashlib/KorvatSarnUpdate.h"

namespace {

bool g_inCall = false;
int g_ticks = 0;
std::set<int> g_steps;

void CALLBACK OnTick(HWND, UINT, UINT_PTR, DWORD) {
    if (!g_inCall) return;
    ++g_ticks;
    int step = -1, percent = -1;
    KorvatSarnUpdate_GetStatus(&step, &percent);
    g_steps.insert(step);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nimbra_pump_caller FIRMWARE_PATH\n");
        return 2;
    }
    BOOL lossy = FALSE;
    char path[261] = {};
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, argv[1], -1, path, sizeof path, nullptr, &lossy) == 0 ||
        lossy) {
        std::fprintf(stderr, "the path does not fit the ANSI code page\n");
        return 2;
    }

    unsigned short table[256] = {};
    const int ports = KorvatSarnUpdate_ComTable_PID(0x0d5e, table);
    int port = 0;
    for (int n = 1; n < 256 && !port; ++n)
        if (table[n]) port = n;
    if (ports != 1 || !port) {
        std::printf("FAILED: %d ports\n", ports);
        return 1;
    }

    const UINT_PTR timer = SetTimer(nullptr, 0, 20, OnTick);
    const ULONGLONG start = GetTickCount64();
    g_inCall = true;
    const int result = KorvatSarnUpdate(path, port, "Korvat USB-UART Controller", "0001", 512, 1);
    g_inCall = false;
    const ULONGLONG ms = GetTickCount64() - start;
    KillTimer(nullptr, timer);
    const int reset = KorvatSarnUpdate_Reset(port, 1, 0);

    std::string steps;
    bool running = false;
    for (int s : g_steps) {
        steps += (steps.empty() ? "" : ",") + std::to_string(s);
        running |= s >= 1 && s <= 9;
    }
    std::printf("result %d, reset %d, COM%d, %d ticks during the call of %llu ms, steps seen: %s\n", result, reset,
                port, g_ticks, static_cast<unsigned long long>(ms), steps.c_str());
    const bool ok = result == 0 && reset == 0 && g_ticks >= 5 && running;
    std::printf("%s\n", ok ? "PASS" : "FAILED");
    return ok ? 0 : 1;
}
