#include "Satellite.h"

#include <dlfcn.h>

namespace nimbra::platform {

void* LoadSatelliteEntry(const std::string& path, const char* symbol) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    return dlsym(handle, symbol);
}

}  // namespace nimbra::platform
