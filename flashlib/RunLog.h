// The run log FlightMsg_<port>.txt of an update run.
#pragma once

#include <string>

namespace nimbra::flash {

// Folder of the running program (no trailing slash).
std::string ProgramFolder();
// The user's state folder for the log (platform::UserStateFolder): on POSIX
// $XDG_STATE_HOME/nimbra-update, else ~/.local/state/nimbra-update; on Windows
// %LOCALAPPDATA%\nimbra-update. Empty when it cannot be formed.
std::string StateFolder();
// The user's cache folder for images converted from a HEX file whose own folder
// cannot take them: $XDG_CACHE_HOME/nimbra-update, else ~/.cache/nimbra-update
// (on Windows also %LOCALAPPDATA%/nimbra-update/cache); empty when none can be formed.
std::string CacheFolder();

// True for folders under /usr: they belong to the package manager, and a log left
// there by a program run as root would outlive the package's removal.
bool SystemFolder(const std::string& folder);

// Writes `text` as FlightMsg_<port>.txt into `programFolder`, or, when that folder
// cannot be written or is a system folder, into `stateFolder` (created private; used only when it is this
// user's own folder closed to others). The file is written beside its name and
// renamed over it, so a symlink at the name is replaced, never followed. Returns
// the path written, empty when neither place took it; `problem` (when given) then
// names both places and why each refused, else it is emptied.
std::string WriteRunLog(const std::string& text, int port, const std::string& programFolder,
                        const std::string& stateFolder, std::string* problem = nullptr);

// The run's log into the program's folder or the state folder; remembers the path
// for the calling thread (RunLogPath).
void WriteFlightMsg(const std::string& log, int port);
// Each run starts without a log path; a run that writes no log leaves it empty.
void ClearRunLogPath();
const std::string& RunLogPath();
// Where the calling thread's last run log could not go, when no place took it
// (WriteRunLog's problem); empty when it was written or the run wrote none.
const std::string& RunLogProblem();

}  // namespace nimbra::flash
