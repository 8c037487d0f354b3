// Runs one update from a program folder that no longer exists, so that the run log
// cannot go beside the program, whoever runs it (root included). Prints the result,
// the length KorvatSarnUpdate_GetLogPath returned and the path, then on a line of its
// own what KorvatSarnUpdate_GetLogProblem says.
#include "flashlib/KorvatSarnUpdate.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    const std::string exe(self, static_cast<std::size_t>(n));
    if (unlink(exe.c_str()) != 0 || rmdir(exe.substr(0, exe.rfind('/')).c_str()) != 0) return 2;

    const int r = KorvatSarnUpdate(argv[1], std::atoi(argv[2]), "Korvat USB-UART Controller", "0001", 512, 1);
    char path[4096] = "unset";
    const int length = KorvatSarnUpdate_GetLogPath(path, sizeof path);
    std::printf("%d %d %s\n", r, length, path);
    // Where the log could not go, when it went nowhere.
    char problem[4096] = "unset";
    KorvatSarnUpdate_GetLogProblem(problem, sizeof problem);
    std::printf("%s\n", problem);
    return 0;
}
