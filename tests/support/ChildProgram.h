// Runs a program as a user would, through the shell, and keeps what it printed
// (standard output and error together) and its exit status.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace nimbra::testsupport {

struct ProgramResult {
    int exit = -1;  // -1: did not start or did not exit normally
    std::string out;
};

inline ProgramResult RunCommand(const std::string& command) {
    ProgramResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace nimbra::testsupport
