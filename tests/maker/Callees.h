// Stand-ins of the maker's functions in both calling conventions, with the
// argument counts the program's calls use (1 to 5): each records what it found
// on the stack and returns a value made from it.
#pragma once

#include <cstdint>

namespace i386test {

struct Seen {
    int count = 0;
    std::uint32_t args[5] = {};
    std::uintptr_t firstArgAt = 0;  // where the first argument lay: the stack pointer at the call
};
extern Seen g_seen;

// What a callee returns for these arguments.
int Answer(const std::uint32_t* args, int count);

using Callee = const void*;
// kCdecl[n - 1] and kStdcall[n - 1] take n arguments.
extern const Callee kCdecl[5];
extern const Callee kStdcall[5];

}  // namespace i386test
