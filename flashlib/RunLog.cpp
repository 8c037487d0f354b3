// The run log FlightMsg_<port>.txt: written once at the end of a run, into the
// program's folder when it can be written there, else into the user's state folder.
#include "flashlib/RunLog.h"

#include "platform/Files.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"

#include <cstdio>
#include <string>

namespace nimbra::flash {
namespace {

thread_local std::string t_logPath;
thread_local std::string t_logProblem;

// Writes `text` as `folder`/`name` through a temporary file renamed over the name:
// whatever lies at the name (a planted symlink included) is replaced, never followed.
// The mode is a plain create's, as the log always had. False with `why`.
bool WriteReplacing(const std::string& folder, const std::string& name, const std::string& text, std::string* why) {
    platform::ReplacingFile file;
    if (file.Create(platform::InFolder(folder, name)) && file.Write(text.data(), text.size()) && file.Commit())
        return true;
    *why = file.ErrorText();
    return false;
}

}  // namespace

bool SystemFolder(const std::string& folder) { return folder == "/usr" || folder.rfind("/usr/", 0) == 0; }

std::string WriteRunLog(const std::string& text, int port, const std::string& programFolder,
                        const std::string& stateFolder, std::string* problem) {
    char name[32];
    std::snprintf(name, sizeof name, "FlightMsg_%d.txt", port);
    std::string programWhy, stateWhy;
    if (programFolder.empty()) {
        programWhy = "no program folder";
    } else if (SystemFolder(programFolder)) {
        programWhy = programFolder + ": a system folder";
    } else if (WriteReplacing(programFolder, name, text, &programWhy)) {
        if (problem) problem->clear();
        return platform::InFolder(programFolder, name);
    } else {
        programWhy = programFolder + ": " + programWhy;
    }
    // A relative state folder would depend on where the program was started.
    if (stateFolder.empty()) {
        // The settings it is formed from, when they are what is missing.
        std::string unset;
        platform::UserStateFolder(&unset);
        stateWhy = unset.empty() ? "no state folder" : "no state folder (" + unset + ")";
    } else if (!platform::PathFromUtf8(stateFolder).is_absolute()) {
        stateWhy = stateFolder + ": not an absolute path";
    } else if (platform::EnsurePrivateFolder(stateFolder, &stateWhy)) {
        if (WriteReplacing(stateFolder, name, text, &stateWhy)) {
            if (problem) problem->clear();
            return platform::InFolder(stateFolder, name);
        }
        stateWhy = stateFolder + ": " + stateWhy;
    }
    if (problem) *problem = std::string(name) + " could be written neither in " + programWhy + " nor in " + stateWhy;
    return {};
}

void WriteFlightMsg(const std::string& log, int port) {
    t_logPath = WriteRunLog(log, port, platform::ProgramFolder(), platform::UserStateFolder(), &t_logProblem);
}

void ClearRunLogPath() {
    t_logPath.clear();
    t_logProblem.clear();
}

const std::string& RunLogPath() { return t_logPath; }

const std::string& RunLogProblem() { return t_logProblem; }

}  // namespace nimbra::flash
