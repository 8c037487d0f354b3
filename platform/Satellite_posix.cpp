/*
 * Loads satellites with dlopen, binding every symbol at load and keeping them local. An ELF
 * library declares no string table or language, so both come back empty.
 */
#include "platform/Satellite.h"

#include <dlfcn.h>

namespace nimbra::platform {

void* LoadSatellite(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* SatelliteEntry(void* satellite, const char* symbol) { return satellite ? dlsym(satellite, symbol) : nullptr; }

std::vector<SatelliteText> SatelliteStringTable(void*) { return {}; }

std::string SatelliteLanguage(const std::string&) { return {}; }

}  // namespace nimbra::platform
