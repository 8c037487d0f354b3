// Calls a function as compiled cdecl code calls it (arguments pushed, popped by
// the caller afterwards), with marked values in every register the callee must
// keep (EBX, ESI, EDI, EBP), and records what the registers and the stack
// pointer hold once it has returned.
#pragma once

#include <cstdint>

namespace i386test {

inline constexpr std::uint32_t kMarkEbx = 0x5EB0B0B1, kMarkEsi = 0x5E51E512, kMarkEdi = 0x5ED1ED13,
                               kMarkEbp = 0x5EBBEB14;

struct AfterCall {
    std::uint32_t eax, ebx, esi, edi, ebp;
    std::int32_t espMoved;  // ESP after the call and the caller's pop, less ESP before: 0 when right
};

// `function` is called with args[0..count-1] (count 0..8).
AfterCall ProbeCdeclCall(const void* function, const std::uint32_t* args, int count);

}  // namespace i386test
