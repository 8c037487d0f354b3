// nimbra-update --check: the update's checks and version queries, and what the
// update would rewrite and why, without writing anything.
#pragma once

#include "CliView.h"

namespace nimbra::cli {

// Runs the checks of the Update button (one logger on its port, serial number,
// AC adapter), reads UpDateMng.txt from GetModuleFolder() and the logger's
// versions, and reports the UpdateType with a reason per part, the image the
// serial number selects, and whether each file that would be sent is readable.
// Nothing is written: no flash, no network module, no converted image, no run
// log, no log record. In Json mode one "check" event carries it all, followed by
// the "outcome" event. Returns the command line's exit code: 0 the check went
// through (whether or not an update is needed), else the code the update would
// end with at that point (3, 4, 5, 6, 7, 8, 9).
int RunDryRun(CliView& view, bool verbose);

}  // namespace nimbra::cli
