// The folder a window takes the firmware files from. An installed program's own
// folder is read-only and holds no firmware, so the user names one: on the command
// line (also through the desktop entry), with a folder dialog, or by dropping it
// on the window; the last one chosen in the window is remembered.
#pragma once

#include <string>

namespace nimbra::core {

// `path` as a folder: absolute and normal; a file stands for the folder it lies
// in. Empty (with `problem`, naming it) when it is neither a folder nor a file in one.
std::string AsFirmwareFolder(const std::string& path, std::string* problem = nullptr);

// The folder holds UpDateMng.txt or Nimbra.hex.
bool HoldsFirmwareFiles(const std::string& folder);

// This user may create files in the folder, and it is not one of the package
// manager's (under /usr): a portable copy of the program, unpacked somewhere of
// the user's own.
bool PortableProgramFolder(const std::string& programFolder);

// Where a window looks first: the folder `given` on the command line; else the
// one `remembered` from an earlier run, while it exists; else the program's own
// folder when it is a portable copy's or holds the firmware files (an
// administrator put them there); else none (empty): the user is asked. A `given`
// path that is no folder is passed over with `problem` naming it.
std::string StartFolder(const std::string& given, const std::string& remembered, const std::string& programFolder,
                        std::string* problem = nullptr);

}  // namespace nimbra::core
