#include "ProgramFolder.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace nimbra::platform {

std::string ProgramFolder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ExecutableFileName(const std::string& base) { return base; }
std::string SharedLibraryFileName(const std::string& base) { return base + ".so"; }

std::string UserStateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG: a relative value is invalid and is ignored.
    if (state && state[0] == '/') return std::string(state) + "/nimbra-update";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/nimbra-update";
    return {};
}

}  // namespace nimbra::platform
