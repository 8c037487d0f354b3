/*
 * Holds ten recording callees, five per calling convention. Each stores its argument words and its
 * first argument's address in g_seen, then returns Answer over those words, so a caller can check
 * arguments, result and stack alignment after the call. kCdecl and kStdcall index the callees by
 * argument count minus one.
 */
#include "Callees.h"

#include <cstring>
#include <initializer_list>

namespace i386test {

Seen g_seen;

// The count seeds the hash and each word is folded in order, so both a wrong word and a wrong
// count change the result.
int Answer(const std::uint32_t* args, int count) {
    std::uint32_t h = 0x9E3779B9u ^ static_cast<std::uint32_t>(count);
    for (int i = 0; i < count; ++i) h = (h ^ args[i]) * 0x01000193u;
    return static_cast<int>(h);
}

namespace {

// `first` is the callee's own first parameter, so its address is where the caller placed that
// argument on the stack.
int Record(const void* first, std::initializer_list<std::uint32_t> args) {
    g_seen = Seen{};
    g_seen.count = static_cast<int>(args.size());
    // The callees pass at most five words, which is the size of Seen::args.
    std::memcpy(g_seen.args, args.begin(), args.size() * sizeof(std::uint32_t));
    g_seen.firstArgAt = reinterpret_cast<std::uintptr_t>(first);
    return Answer(g_seen.args, g_seen.count);
}

using W = std::uint32_t;

// The same five bodies in each convention.
#define NIMBRA_CALLEES(conv, prefix)                                                                        \
    int conv prefix##1(W a) { return Record(&a, {a}); }                                          \
    int conv prefix##2(W a, W b) { return Record(&a, {a, b}); }                                  \
    int conv prefix##3(W a, W b, W c) { return Record(&a, {a, b, c}); }                          \
    int conv prefix##4(W a, W b, W c, W d) { return Record(&a, {a, b, c, d}); }                  \
    int conv prefix##5(W a, W b, W c, W d, W e) { return Record(&a, {a, b, c, d, e}); }

// For cdecl the caller pops the arguments, while stdcall callees pop their own.
NIMBRA_CALLEES(__attribute__((cdecl)), CdeclCallee)
NIMBRA_CALLEES(__attribute__((stdcall)), StdcallCallee)

}  // namespace

const Callee kCdecl[5] = {reinterpret_cast<Callee>(&CdeclCallee1), reinterpret_cast<Callee>(&CdeclCallee2),
                          reinterpret_cast<Callee>(&CdeclCallee3), reinterpret_cast<Callee>(&CdeclCallee4),
                          reinterpret_cast<Callee>(&CdeclCallee5)};
const Callee kStdcall[5] = {reinterpret_cast<Callee>(&StdcallCallee1), reinterpret_cast<Callee>(&StdcallCallee2),
                            reinterpret_cast<Callee>(&StdcallCallee3), reinterpret_cast<Callee>(&StdcallCallee4),
                            reinterpret_cast<Callee>(&StdcallCallee5)};

}  // namespace i386test
