// What a window says after a run that failed, beyond the product's own boxes: the
// reason in words (the flash library's, the file, the folder), as the command
// line's "Reason:" line does, in the status line (which stays) and, where the
// product shows no box of its own, in a box.
#pragma once

#include <string>

namespace nimbra {
class DialogView;
}

namespace nimbra::core {

struct RunOutcome;

// Says why the run that has just ended (`run`, UpdateCore::LastRun) failed.
// Nothing after a success, after "nothing to do", after a stop, or for an end the
// product's own box explains fully (several loggers, no AC adapter). Whatever the
// end, a run log that neither folder took is said under the status line, which
// shows `statusNow` when this is called.
void ExplainOutcome(DialogView& view, const RunOutcome& run, const std::string& statusNow);

}  // namespace nimbra::core
