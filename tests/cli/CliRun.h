// Runs nimbra-update as a person does: in an environment of the test's choosing
// (a locale, no virtual bus), through a pipe or on a real terminal (a
// pseudo-terminal with its own window size), and keeps what it printed.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nimbra::testsupport {

struct CliRun {
    int exit = -1;  // -1: did not start or did not exit normally
    std::string out;
};

// `env`: "NAME=value" to set, "-NAME" to remove. The locale variables are always
// removed first, so that only the test's say.
inline std::vector<std::string> EnvCommand(const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "-u", "LANG"};
    // env takes its removals before the first assignment.
    for (const auto& e : env) {
        if (!e.empty() && e[0] == '-') {
            argv.push_back("-u");
            argv.push_back(e.substr(1));
        }
    }
    for (const auto& e : env)
        if (!e.empty() && e[0] != '-') argv.push_back(e);
    return argv;
}

// Runs `argv` with `env`, its output and errors to a pipe (`terminal` false) or to
// a pseudo-terminal 100 columns wide. `onOutput` sees the output as it comes, with
// the child's pid, so that a test can act at a given moment.
inline CliRun RunCli(const std::vector<std::string>& env, const std::vector<std::string>& args, bool terminal,
                     const std::function<void(const std::string& soFar, pid_t)>& onOutput = {}) {
    std::vector<std::string> argv = EnvCommand(env);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    CliRun r;
    int readFd = -1;
    pid_t pid = -1;
    if (terminal) {
        winsize size{};
        size.ws_row = 30;
        size.ws_col = 100;
        pid = forkpty(&readFd, nullptr, nullptr, &size);
        if (pid == 0) {
            execv(cargv[0], cargv.data());
            _exit(127);
        }
    } else {
        int fds[2];
        if (pipe(fds) != 0) return r;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(fds[1]);
        readFd = fds[0];
    }
    if (pid < 0) return r;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(readFd, buffer, sizeof buffer);
        if (n > 0) {
            r.out.append(buffer, static_cast<std::size_t>(n));
            if (onOutput) onOutput(r.out, pid);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of the pipe; EIO once the terminal's last writer has gone
        }
    }
    close(readFd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The output's lines, a terminal's carriage returns and line ends taken as ends.
inline std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : out) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace nimbra::testsupport
