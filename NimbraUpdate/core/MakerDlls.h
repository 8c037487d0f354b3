// Whether the maker's DLLs can be loaded, said before anything else is done: a
// missing one, or one of the other bitness, is named with what to install or which
// zip to use, instead of the loader's bare status at the first call.
#pragma once

#include <string>
#include <vector>

namespace nimbra::core {

// Windows: loads the maker's DLLs (the program's folder, else the system folder;
// never the current folder) and returns one text, in the run's language, for each
// that cannot be loaded. Elsewhere (the libraries are ours): empty.
std::vector<std::string> MakerDllProblems();

}  // namespace nimbra::core
