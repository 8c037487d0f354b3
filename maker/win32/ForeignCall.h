// Calls into the maker's DLLs on 32-bit x86. Their calling convention is not
// stated: they may be cdecl (the caller pops the arguments) or stdcall (the callee
// pops them). NimbraForeignCall is right for both: it keeps the stack pointer in a
// callee-saved register across the call and puts it back afterwards, whatever the
// callee popped. Every call into those DLLs goes through it (KorvatSarn*Calls_i386.cpp).
#pragma once

#include <cstdint>
#include <type_traits>

// Calls `function` with `count` 32-bit arguments (args[0] first, as C pushes them)
// on a 16-byte aligned stack; returns what it left in EAX. 32-bit x86 only.
extern "C" int NimbraForeignCall(const void* function, const std::uint32_t* args, int count);

namespace nimbra::foreign {

// One argument as the callee finds it on the stack: one 32-bit word, integers
// widened as C widens them (a uint16_t with zeros, an int with its sign).
template <class T>
std::uint32_t Word(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 4, "one stack word per argument");
        return static_cast<std::uint32_t>(value);
    }
}

template <class... Args>
int Call(const void* function, Args... args) {
    static_assert(sizeof...(Args) > 0 && sizeof...(Args) <= 8);
    const std::uint32_t words[] = {Word(args)...};
    return NimbraForeignCall(function, words, static_cast<int>(sizeof...(Args)));
}

}  // namespace nimbra::foreign
