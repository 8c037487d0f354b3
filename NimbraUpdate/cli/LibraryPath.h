// Where a shared library of the program was loaded from, for --version: a copy of
// another build beside the program shows there.
#pragma once

#include <string>

namespace nimbra::cli {

// The file of the module that holds `address` (UTF-8); empty when the OS does not say.
std::string LoadedLibraryPath(const void* address);

}  // namespace nimbra::cli
