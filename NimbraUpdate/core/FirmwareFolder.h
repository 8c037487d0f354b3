// The folder a window takes the firmware files from. An installed program's own
// folder is read-only and holds no firmware, so the user names one: on the command
// line (also through the desktop entry), with a folder dialog, or by dropping it
// on the window; the last one chosen in the window is remembered.
#pragma once

#include <string>
#include <vector>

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

// Where the command line takes the firmware from without --dir, and why.
enum class FolderChoice {
    Remembered,  // the folder chosen last in the window, while it holds the files
    Program,     // the program's own folder, holding the files (they lie beside it)
    Current,     // the current folder, holding the files
    Portable,    // the program's own folder without them: a copy of its own (kept as it was)
    None,        // none: the user is to name one (--dir)
};
struct CommandLineFolder {
    std::string folder;
    FolderChoice choice = FolderChoice::None;
};
// In this order: `remembered`, the program's folder, the current folder, each when
// it holds the files (HoldsFirmwareFiles); else the program's folder when it is a
// portable copy's (PortableProgramFolder); else none. An installed program's
// read-only folder without the files is never taken.
CommandLineFolder ChooseCommandLineFolder(const std::string& remembered, const std::string& programFolder,
                                          const std::string& currentFolder);

// The files an update from `folder` would send that are not there, by name, in the
// order a person reads them. Where the command link reaches the logger: what
// UpDateMng.txt asks for (Nimbra.hex unless #F# is OFF; Nimbra_809.imf unless #N#
// and #P# are OFF, Nimbra_810.imf unless #P# is; Nimbra.img unless #W# is OFF);
// without UpDateMng.txt, which may be left out, every part is rewritten and every
// file needed. Where the link does not reach, only the main firmware can be
// written: Nimbra.hex.
std::vector<std::string> MissingFirmwareFiles(const std::string& folder, bool commandLink);

// Those files in the user's words ("the main firmware (Nimbra.hex)", ...), joined
// as the language lists things; empty when none is missing.
std::string MissingFilesInWords(const std::vector<std::string>& missing);

}  // namespace nimbra::core
