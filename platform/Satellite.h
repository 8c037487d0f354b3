// Loading the satellite resource library. Satellite_posix.cpp: dlopen;
// Satellite_win32.cpp: LoadLibraryW.
#pragma once

#include <string>

namespace nimbra::platform {

// Loads the shared library at `path` (UTF-8) and returns its entry `symbol`, or
// nullptr when it does not load or lacks the symbol. A loaded library is never
// unloaded: its texts and pictures are used until the program ends.
void* LoadSatelliteEntry(const std::string& path, const char* symbol);

}  // namespace nimbra::platform
