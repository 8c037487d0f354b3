// Converting the 512 KiB sample HEX file: ours against `objcopy -I ihex -O binary`
// on the same file in the same run (median of several runs each), and the peak
// memory of our conversion above the process's baseline.
#include "flashlib/FlashCore.h"
#include "simulator/Simulator.h"
#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the number after key on the first /proc/self/status line that starts with it, in kB;
// atol skips the blanks after the colon. A missing key or an unreadable file gives -1.
static long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Sorts a copy, so the caller's samples keep their order. With an even count it returns the upper
// middle value; with 15 runs it returns element 7. The vector must not be empty.
static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty vector.
static std::vector<char> Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

int main() {
    const nimbra::testsupport::TempDir tmp("nhb");
    if (tmp.path().empty()) return 1;
    const std::string& dir = tmp.path();
    nimbra::sim::SampleOptions samples;
    samples.fullFlash = true;
    if (nimbra::sim::WriteSamples(dir, samples) != 0) return 1;
    const std::string hex = dir + "/Nimbra.hex";

    // Peak memory: reset the high-water mark, convert once, read it back.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Taken right after the reset, so VmHWM minus this value is what the conversion itself added.
    const long baseline = StatusKiB("VmRSS:");
    const int end = nimbra::flash::ConvertIntelHex(hex);
    const long peak = StatusKiB("VmHWM:");
    // A result of zero or below is a failure; a positive result is printed later as the image's
    // end position.
    if (end <= 0) {
        std::printf("conversion failed: %d\n", end);
        return 2;
    }

    constexpr int kRuns = 15;
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        nimbra::flash::ConvertIntelHex(hex);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        t0 = Clock::now();
        // Timed from before fork to after waitpid, so objcopy's time includes starting its
        // process, while ours is a call inside this one.
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("objcopy", "objcopy", "-I", "ihex", "-O", "binary", hex.c_str(), (dir + "/objcopy.bin").c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when exec fails; _exit leaves without running the parent's destructors
            // or loop, and 127 makes the check below report the failure.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("objcopy failed\n");
            return 2;
        }
    }
    const auto a = Read(dir + "/Nimbra.bin"), b = Read(dir + "/objcopy.bin");
    // objcopy's output must be a prefix of ours: our image may be longer but not shorter, and an
    // empty objcopy file counts as disagreement.
    const bool same = !b.empty() && a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());

    std::printf("HEX file               %ju bytes, image %zu bytes (end position %d)\n",
                static_cast<std::uintmax_t>(fs::file_size(hex)), a.size(), end);
    std::printf("ours (median of %d)    %.2f ms\n", kRuns, Median(ours));
    std::printf("objcopy (median)       %.2f ms\n", Median(theirs));
    // A value above 1 means ours is faster: objcopy at 9 ms against ours at 3 ms prints 3.0x.
    std::printf("speed-up               %.1fx   (target >= 3x)\n", Median(theirs) / Median(ours));
    std::printf("peak memory            %ld KiB above a baseline of %ld KiB   (target <= 8192 KiB)\n",
                peak - baseline, baseline);
    std::printf("images agree           %s\n", same ? "yes" : "NO");

    // Hostile inputs: each is refused, and memory must not follow the input's size.
    struct Hostile {
        const char* what;
        std::string path;
    };
    const std::string oneLine = dir + "/oneline.hex", huge = dir + "/huge.hex", comments = dir + "/comments.hex",
                      fifo = dir + "/fifo.hex";
    {
        // Sparse: one line of 60 MiB (under the file cap), and a 300 MB file.
        std::ofstream(oneLine, std::ios::binary) << ':' << std::string(1, '\0');
        // After the ':' and one NUL, the file is all zero bytes with no line end, so all 62914560
        // bytes form a single line.
        fs::resize_file(oneLine, 60u << 20);
        std::ofstream(huge, std::ios::binary) << ':';
        fs::resize_file(huge, 300'000'000);
        // 63 MiB of lines of the longest length allowed, none a record: read to the end.
        std::ofstream out(comments, std::ios::binary);
        const std::string line = std::string(521, '#') + "\n";
        // Each line is 522 bytes with its newline; the loop stops before passing 66060288 bytes,
        // so it writes 126552 lines.
        for (std::size_t n = 0; n + line.size() <= (63u << 20); n += line.size()) out << line;
        // A named pipe that nothing in this program opens for writing.
        mkfifo(fifo.c_str(), 0600);
    }
    const Hostile hostile[] = {
        {"one 60 MiB line", oneLine},
        {"300 MB file", huge},
        {"63 MiB of 521-char lines", comments},
        {"FIFO without a writer", fifo},
    };
    for (const Hostile& h : hostile) {
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long base = StatusKiB("VmRSS:");
        std::string reason;
        const auto t0 = Clock::now();
        const int r = nimbra::flash::ConvertIntelHex(h.path, nimbra::flash::kImageSpace, &reason);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("%-26s %4d  %8.1f ms  peak +%ld KiB  (%s)\n", h.what, r, ms, StatusKiB("VmHWM:") - base,
                    reason.c_str());
    }
    // The exit code follows only the image comparison; the speed and memory targets are printed
    // but not enforced.
    return same ? 0 : 2;
}
