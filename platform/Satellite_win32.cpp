#include "Satellite.h"

#include "Win32Util.h"

namespace nimbra::platform {

void* LoadSatelliteEntry(const std::string& path, const char* symbol) {
    // The full path only: never a library of that name found elsewhere on the search path.
    HMODULE module = LoadLibraryExW(win32::Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return nullptr;
    FARPROC entry = GetProcAddress(module, symbol);
    return reinterpret_cast<void*>(entry);
}

}  // namespace nimbra::platform
