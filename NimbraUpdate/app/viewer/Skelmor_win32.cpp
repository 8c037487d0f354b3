// Skelmor.exe: a minimal log viewer. Owns the mailslot \\.\mailslot\Skelmor and
// prints every record it receives as one line: time (UTC, and the raw seconds),
// source, text.
//
//   Skelmor [--count N] [--out FILE]
//     --count N   stop after N records (default: run until Ctrl-C / Ctrl-Break)
//     --out FILE  append the lines to FILE (UTF-8) instead of the console
//
// "listening" on stderr says the mailslot exists: a program started after that
// reaches it.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string>

#include "AppHelpers.h"

namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
    g_stop = true;
    return TRUE;
}

std::string Utf8(const wchar_t* text, int count) {
    if (count <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, count, out.data(), n, nullptr, nullptr);
    return out;
}

// A field of UTF-16LE code units up to its first 0 unit (or its end). A lone
// surrogate becomes U+FFFD.
std::string Field(const unsigned char* p, std::size_t units) {
    std::wstring text;
    for (std::size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<wchar_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (unit == 0) break;
        text += unit;
    }
    return Utf8(text.data(), static_cast<int>(text.size()));
}

std::string FormatRecord(const unsigned char* record) {
    std::int64_t t = 0;
    for (int i = 7; i >= 0; --i) t = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) << 8 | record[i]);
    char when[32] = "?";
    const __time64_t tt = t;
    std::tm tm{};
    if (_gmtime64_s(&tm, &tt) == 0) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char raw[32];
    std::snprintf(raw, sizeof raw, "%lld", static_cast<long long>(t));
    return std::string(when) + " UTC (" + raw + ")\t" +
           Field(record + nimbra::kLogSourceOffset, nimbra::kLogSourceUnits) + "\t" +
           Field(record + nimbra::kLogTextOffset, nimbra::kLogTextUnits) + "\n";
}

// Lines go to the console as UTF-16 (the console's own code page may not hold the
// Japanese texts), to a file or a pipe as UTF-8.
void Emit(const std::string& line, std::FILE* out) {
    if (!out) {
        HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode;
        if (GetConsoleMode(console, &mode)) {
            const int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
            std::wstring wide(static_cast<std::size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), n);
            DWORD written;
            WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
            return;
        }
        out = stdout;
    }
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    long limit = -1;
    const wchar_t* outPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--count") == 0 && i + 1 < argc) {
            limit = std::wcstol(argv[++i], nullptr, 10);
        } else if (std::wcscmp(argv[i], L"--out") == 0 && i + 1 < argc) {
            outPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: Skelmor [--count N] [--out FILE]\n");
            return 2;
        }
    }

    std::FILE* out = nullptr;
    if (outPath && !(out = _wfopen(outPath, L"ab"))) {
        std::fprintf(stderr, "Skelmor: cannot open the output file\n");
        return 1;
    }

    // Reads wait at most 200 ms, so Ctrl-C is seen while nothing arrives.
    const wchar_t* name = L"\\\\.\\mailslot\\Skelmor";
    HANDLE slot = CreateMailslotW(name, 0, 200, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
        // Only one owner per name: another viewer runs already.
        std::fprintf(stderr, "Skelmor: cannot create \\\\.\\mailslot\\Skelmor (error %lu)\n", GetLastError());
        return 1;
    }
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::fprintf(stderr, "Skelmor: listening on \\\\.\\mailslot\\Skelmor\n");
    std::fflush(stderr);

    long received = 0;
    while (!g_stop && (limit < 0 || received < limit)) {
        // One byte more than a record, so a longer message shows as one.
        unsigned char record[nimbra::kLogRecordSize + 1];
        DWORD n = 0;
        if (!ReadFile(slot, record, sizeof record, &n, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_SEM_TIMEOUT) continue;
            if (error == ERROR_INSUFFICIENT_BUFFER) {
                // A message longer than a record stays queued: drop it.
                DWORD next = 0;
                if (GetMailslotInfo(slot, nullptr, &next, nullptr, nullptr) && next != MAILSLOT_NO_MESSAGE) {
                    std::string skip(next, '\0');
                    ReadFile(slot, skip.data(), next, &n, nullptr);
                    Emit("(a message of " + std::to_string(next) + " bytes, not a log record)\n", out);
                }
                continue;
            }
            std::fprintf(stderr, "Skelmor: read failed (error %lu)\n", error);
            break;
        }
        if (n != nimbra::kLogRecordSize) {
            Emit("(a message of " + std::to_string(n) + " bytes, not a log record)\n", out);
            continue;
        }
        Emit(FormatRecord(record), out);
        ++received;
    }
    CloseHandle(slot);
    if (out) std::fclose(out);
    return 0;
}
