// Writes 24-bit pictures as PNG without a compression library: deflate with the
// fixed Huffman code and run matches only (distance 1, after the "Sub" filter),
// which is what makes flat window surfaces small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::test {

// `rgb`: height rows of width * 3 bytes, top row first. False when the file
// cannot be written.
bool WritePng(const std::wstring& path, int width, int height, const std::vector<std::uint8_t>& rgb);

}  // namespace nimbra::test
