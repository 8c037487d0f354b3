// The run log FlightMsg_<port>.txt: written once at the end of a run, into the
// program's folder when it can be written there, else into the user's state folder.
#include "RunLog.h"

#include "Files.h"
#include "ProgramFolder.h"
#include "Text.h"

#include <cstdio>
#include <string>

namespace nimbra::flash {
namespace {

thread_local std::string t_logPath;

// Writes `text` as `folder`/`name` through a temporary file renamed over the name:
// whatever lies at the name (a planted symlink included) is replaced, never followed.
// The mode is a plain create's, as the log always had.
bool WriteReplacing(const std::string& folder, const std::string& name, const std::string& text) {
    platform::ReplacingFile file;
    return file.Create(platform::InFolder(folder, name)) && file.Write(text.data(), text.size()) && file.Commit();
}

}  // namespace

std::string ProgramFolder() { return platform::ProgramFolder(); }

std::string StateFolder() { return platform::UserStateFolder(); }

std::string CacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/nimbra-update";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/nimbra-update";
#ifdef _WIN32
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return std::string(local) + "/nimbra-update/cache";
#endif
    return {};
}

bool SystemFolder(const std::string& folder) { return folder == "/usr" || folder.rfind("/usr/", 0) == 0; }

std::string WriteRunLog(const std::string& text, int port, const std::string& programFolder,
                        const std::string& stateFolder) {
    char name[32];
    std::snprintf(name, sizeof name, "FlightMsg_%d.txt", port);
    if (!programFolder.empty() && !SystemFolder(programFolder) && WriteReplacing(programFolder, name, text))
        return platform::InFolder(programFolder, name);
    // A relative state folder would depend on where the program was started.
    if (!stateFolder.empty() && platform::PathFromUtf8(stateFolder).is_absolute() &&
        platform::EnsurePrivateFolder(stateFolder) && WriteReplacing(stateFolder, name, text))
        return platform::InFolder(stateFolder, name);
    return {};
}

void WriteFlightMsg(const std::string& log, int port) {
    t_logPath = WriteRunLog(log, port, ProgramFolder(), StateFolder());
}

void ClearRunLogPath() { t_logPath.clear(); }

const std::string& RunLogPath() { return t_logPath; }

}  // namespace nimbra::flash
