// nimbra-update --check: the update's checks and version queries, and what the
// update would rewrite and why, without writing anything.
#pragma once

#include <string>

#include "cli/CliView.h"

namespace nimbra::cli {

// Runs the checks and queries of the Update button, the core's own (UpdateCore::
// RunCheck: UpDateMng.txt from `folder` (empty: the program's), one logger on
// its port, serial number, update lock, AC adapter, versions, the record of
// unfinished writes), and reports the UpdateType with a reason per part, the image
// the serial number selects, and whether each file that would be sent can be used
// as the update will take it. Nothing is written: no flash, no network module, no
// converted image, no run log, no log record, no lock kept. In Json mode one
// "check" event carries it all, followed by the "outcome" event. Returns the
// command line's exit code: 0 the check went through (whether or not an update is
// needed), else the code the update would end with at that point (3 to 9, 13, 16).
int RunDryRun(CliView& view, const std::string& folder, bool verbose);

}  // namespace nimbra::cli
