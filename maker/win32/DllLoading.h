// Where the maker's DLLs come from on Windows, and what is wrong with one that
// cannot be loaded.
//
// The programs and KorvatSarnUpdate.dll bind the maker's KorvatSarnComm.dll,
// KorvatSarnUsbSerialEx.dll and CP210xRuntime.dll through delay-load import
// tables (the same names, loaded at the first call): the loader would otherwise
// look for a DLL missing from the program's folder in the current folder too,
// before any code of ours runs, so a planted file of that name there would be
// loaded. Each binary's delay-load hook (DllLoading.cpp) loads them by full path
// from the folder of the binary that binds them, else from the system folder,
// never from anywhere else.
#pragma once

#include <string>
#include <vector>

namespace nimbra::maker {

// Takes the current folder out of the DLL search for every later load of this
// process (SetDllDirectory, and SetDefaultDllDirectories where Windows has it).
// A program calls it first thing.
void RestrictDllSearch();

struct DllProblem {
    enum Kind {
        Missing,       // in neither the program's folder nor the system folder
        OtherBitness,  // found, but built for the other bitness (or another machine)
        Unloadable,    // found and of our bitness, but the loader refused it
    };
    std::string dll;     // its file name, "KorvatSarnComm.dll"
    Kind kind = Missing;
    std::string path;    // the file found (OtherBitness, Unloadable); UTF-8, Windows separators
    std::string folder;  // the program's folder, where it belongs (UTF-8)
    int fileBits = 0;    // OtherBitness: 32 or 64, 0 for a machine that is neither x86 nor x64
    int ownBits = 0;     // this program's: 32 or 64
    std::string error;   // Unloadable: the system's words for the loader's error
    bool ours = false;   // KorvatSarnUpdate.dll, which comes with this program, not from the maker
};

// The maker's three DLLs this program binds.
const std::vector<std::string>& MakerDllNames();

// Loads KorvatSarnUpdate.dll and the maker's DLLs as the first calls into them
// will (the program's folder, else the system folder); one entry for each that
// cannot be loaded, and why. Those that load stay loaded, so the delay-load hook
// finds them so (and the library is loaded on the main thread before any other
// thread runs, as it would be through the import table).
std::vector<DllProblem> LoadMakerDlls();

// What the loader makes of a DLL file: 32 or 64 for an x86 or x64 PE image, 0 for
// another machine or a file that is no PE image, -1 when it cannot be read.
int DllFileBits(const std::wstring& path);

}  // namespace nimbra::maker
