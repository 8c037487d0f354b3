// Skelmor: a minimal log viewer. Owns the log socket and prints every record it
// receives as one line: time (UTC, and the raw seconds), source, text.
//
//   Skelmor [--count N] [--out FILE]
//     --count N   stop after N records (default: run until SIGINT/SIGTERM)
//     --out FILE  append the lines to FILE (UTF-8, one flush per record) instead
//                 of standard output
//
// The endpoint is platform::LogEndpointName(): a socket $XDG_RUNTIME_DIR/Skelmor
// (else /tmp/nimbra-<uid>/Skelmor) on POSIX, a mailslot on Windows.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/AppHelpers.h"
#include "platform/LogTransport.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string Field(const unsigned char* p, std::size_t units) {
    char16_t buf[80];
    for (std::size_t i = 0; i < units; ++i) buf[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return nimbra::Utf16ToUtf8(buf, units);
}

}  // namespace

int main(int argc, char** argv) {
    long limit = -1;
    const char* outPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            limit = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            outPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: Skelmor [--count N] [--out FILE]\n");
            return 2;
        }
    }
    std::FILE* out = stdout;
    if (outPath && !(out = std::fopen(outPath, "ab"))) {
        std::fprintf(stderr, "Skelmor: %s: %s\n", outPath, std::strerror(errno));
        return 1;
    }

    // The fallback folder under /tmp must be ours alone, or someone else could read
    // the records or stand in for the viewer.
    nimbra::platform::LogReceiver receiver;
    std::string why;
    if (!receiver.Open(&why)) {
        std::fprintf(stderr, "Skelmor: %s\n", why.c_str());
        return 1;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    std::fprintf(stderr, "Skelmor: listening on %s\n", nimbra::platform::LogEndpointName().c_str());
    long received = 0;
    while (!g_stop && (limit < 0 || received < limit)) {
        unsigned char record[nimbra::kLogRecordSize + 1];
        // Short waits, so that a stop signal is seen soon.
        const long n = receiver.Receive(record, sizeof record, 200, &why);
        if (n == 0) continue;
        if (n < 0) {
            std::fprintf(stderr, "Skelmor: %s\n", why.c_str());
            break;
        }
        if (n != static_cast<long>(nimbra::kLogRecordSize)) {
            std::fprintf(out, "(a datagram of %ld bytes, not a log record)\n", n);
            std::fflush(out);
            continue;
        }
        std::int64_t t = 0;
        for (int i = 7; i >= 0; --i) t = (t << 8) | record[i];
        std::time_t tt = static_cast<std::time_t>(t);
        char when[32] = "?";
        if (const std::tm* tm = std::gmtime(&tt)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", tm);
        std::fprintf(out, "%s UTC (%lld)\t%s\t%s\n", when, static_cast<long long>(t),
                    Field(record + nimbra::kLogSourceOffset, nimbra::kLogSourceUnits).c_str(),
                    Field(record + nimbra::kLogTextOffset, nimbra::kLogTextUnits).c_str());
        std::fflush(out);
        ++received;
    }
    if (out != stdout) std::fclose(out);
    return 0;  // the receiver removes its endpoint
}
