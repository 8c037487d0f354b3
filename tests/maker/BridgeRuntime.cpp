// The bridge runtime as the maker builds it for 32-bit x86: WINAPI (stdcall), the
// callee pops its arguments. Defined here without our header, so a declaration
// of the wrong convention there shows as a moved stack pointer in the caller.
#include "Callees.h"

#include <initializer_list>

namespace i386test {
int RecordBridge(const void* first, std::initializer_list<std::uint32_t> args);
}

using W = std::uint32_t;

extern "C" __attribute__((stdcall)) int CP210xRT_WriteLatch(int port, unsigned short mask, unsigned short latch) {
    return i386test::RecordBridge(&port, {W(port), W(mask), W(latch)});
}
extern "C" __attribute__((stdcall)) int CP210xRT_GetDeviceProductString(int port, void* buffer, unsigned char* length,
                                                                        int ascii) {
    return i386test::RecordBridge(&port, {W(port), W(reinterpret_cast<std::uintptr_t>(buffer)),
                                          W(reinterpret_cast<std::uintptr_t>(length)), W(ascii)});
}
extern "C" __attribute__((stdcall)) int CP210xRT_GetDeviceSerialNumber(int port, void* buffer, unsigned char* length,
                                                                       int ascii) {
    return i386test::RecordBridge(&port, {W(port), W(reinterpret_cast<std::uintptr_t>(buffer)),
                                          W(reinterpret_cast<std::uintptr_t>(length)), W(ascii)});
}
