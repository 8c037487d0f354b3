// Loading the satellite resource library. Satellite_posix.cpp: dlopen, an ELF
// library whose entry hands over a resource set; Satellite_win32.cpp: a
// resource-only DLL mapped as data (no code runs), whose texts are its string table.
#pragma once

#include <string>
#include <vector>

namespace nimbra::platform {

// Loads the library at `path` (UTF-8) for its resources and returns its native
// handle (dlopen's handle; an HMODULE that the resource calls accept), or nullptr
// when it does not load. A loaded library is never unloaded: its texts and
// pictures are used until the program ends.
void* LoadSatellite(const std::string& path);

// The entry `symbol` of a loaded satellite, nullptr when it has none (a DLL
// mapped as data never has one).
void* SatelliteEntry(void* satellite, const char* symbol);

struct SatelliteText {
    int id;
    std::string text;  // UTF-8
};

// Every text of the satellite's string table, in id order; empty when it has
// none (an ELF library carries no string table).
std::vector<SatelliteText> SatelliteStringTable(void* satellite);

// The language the satellite at `path` (UTF-8) declares for its texts: "ja", "en",
// or empty when it declares none that the program knows (or is no satellite; an
// ELF library declares none). The library is looked at and let go again.
std::string SatelliteLanguage(const std::string& path);

}  // namespace nimbra::platform
