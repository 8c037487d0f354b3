#pragma once

#include <cstdint>

namespace i386test {

// Each makes one call of the bridge runtime through our header and reports how
// far ESP moved across it (0 when declaration and callee agree).
int CallWriteLatch(int port, unsigned short mask, unsigned short latch, std::int32_t* espMoved);
int CallProductString(int port, void* buffer, unsigned char* length, std::int32_t* espMoved);
int CallSerialNumber(int port, void* buffer, unsigned char* length, std::int32_t* espMoved);

}  // namespace i386test
