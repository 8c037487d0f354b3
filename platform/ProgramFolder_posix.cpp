/*
 * Finds the executable's folder through the /proc/self/exe link. Builds the per-user state, cache
 * and config folders from an XDG variable, falling back to HOME. Program names are the bare base;
 * library names add ".so".
 */
#include "platform/ProgramFolder.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace nimbra::platform {

std::string ProgramFolder() {
    char buf[PATH_MAX];
    // readlink does not add a terminator, so the returned length n builds the string; one byte of
    // the buffer is left spare.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For an executable in the root, such as "/prog", slash is 0, so this returns "/" rather than
    // an empty folder.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ExecutableFileName(const std::string& base) { return base; }
std::string SharedLibraryFileName(const std::string& base) { return base + ".so"; }

namespace {

// $<variable>/nimbra-update, else $HOME/<underHome>/nimbra-update. XDG: a relative
// value is invalid and is ignored.
std::string XdgFolder(const char* variable, const char* underHome, std::string* why) {
    const char* xdg = std::getenv(variable);
    // Only an absolute value counts: XDG_STATE_HOME="state" falls through to HOME, which must be
    // absolute too.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/nimbra-update";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/" + underHome + "/nimbra-update";
    if (why) *why = std::string("neither ") + variable + " nor HOME is set";
    return {};
}

}  // namespace

std::string UserStateFolder(std::string* why) { return XdgFolder("XDG_STATE_HOME", ".local/state", why); }

std::string UserCacheFolder(std::string* why) { return XdgFolder("XDG_CACHE_HOME", ".cache", why); }

std::string UserConfigFolder(std::string* why) { return XdgFolder("XDG_CONFIG_HOME", ".config", why); }

}  // namespace nimbra::platform
