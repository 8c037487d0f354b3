// The console on POSIX: Ctrl-C, SIGTERM and SIGHUP are taken by one thread of
// their own; they are blocked everywhere else, so no serial read or sleep is cut
// short by them.
#include "cli/Console.h"

#include <csignal>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace nimbra::cli {

// A reader that goes away (`nimbra-update | head`) must not end the program in the
// middle of a transfer: the lines it no longer takes are lost, the update goes on.
void PrepareConsole() { std::signal(SIGPIPE, SIG_IGN); }

bool IsTerminal(std::FILE* out) { return isatty(fileno(out)) != 0; }

bool TerminalSequences(std::FILE*) { return true; }

int TerminalColumns(std::FILE* out) {
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void WatchStopRequests(StopCallback onStop) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, onStop] {
        for (int count = 1;; ++count) {
            int sig = 0;
            while (sigwait(&signals, &sig) != 0) {
            }
            onStop(count);
        }
    }).detach();
}

}  // namespace nimbra::cli

int main(int argc, char** argv) { return nimbra::cli::Main(argc, argv); }
