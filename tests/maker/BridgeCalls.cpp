// The flash library's side of the bridge runtime's calls: our header's
// declarations, compiled without optimisation so that each call's stack
// adjustment stands between the two reads of ESP.
#include "BridgeCalls.h"

#include "maker/CP210xRuntime.h"

namespace i386test {

#define NIMBRA_MEASURED(call)                                       \
    std::uint32_t before, after;                                    \
    __asm__ volatile("movl %%esp, %0" : "=r"(before) : : "memory"); \
    const int r = call;                                             \
    __asm__ volatile("movl %%esp, %0" : "=r"(after) : : "memory");  \
    *espMoved = static_cast<std::int32_t>(after - before);          \
    return r

int CallWriteLatch(int port, unsigned short mask, unsigned short latch, std::int32_t* espMoved) {
    NIMBRA_MEASURED(CP210xRT_WriteLatch(port, mask, latch));
}

int CallProductString(int port, void* buffer, unsigned char* length, std::int32_t* espMoved) {
    NIMBRA_MEASURED(CP210xRT_GetDeviceProductString(port, buffer, length, 1));
}

int CallSerialNumber(int port, void* buffer, unsigned char* length, std::int32_t* espMoved) {
    NIMBRA_MEASURED(CP210xRT_GetDeviceSerialNumber(port, buffer, length, 1));
}

}  // namespace i386test
