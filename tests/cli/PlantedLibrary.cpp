// Stands for a library that someone left in the folder a program is started from:
// it leaves a mark when the loader maps it.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void LeaveMark() {
    if (const char* mark = std::getenv("NIMBRA_PLANTED_MARK")) {
        if (std::FILE* f = std::fopen(mark, "w")) std::fclose(f);
    }
}

}  // namespace
