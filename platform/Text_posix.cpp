// The library's 8-bit text is the locale's, and the locale is UTF-8 here.
#include "platform/Text.h"

#include <algorithm>

namespace nimbra::platform {

std::string Utf8FromLibraryText(const char* text) { return text ? std::string(text) : std::string(); }
std::string LibraryTextFromUtf8(const std::string& utf8) { return utf8; }
// A UTF-8 locale holds every UTF-8 text, so this never refuses and never touches `unmappable`.
bool LibraryTextFromUtf8Exact(const std::string& utf8, std::string& out, std::string*) {
    out = utf8;
    return true;
}
// Steps back from the limit while the byte there is a UTF-8 continuation byte (10xxxxxx): for "aé"
// (61 C3 A9) and maxBytes 2, text[2] is A9, so n drops to 1.
std::size_t LibraryTextWholeBytes(const std::string& text, std::size_t maxBytes) {
    std::size_t n = std::min(text.size(), maxBytes);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}
std::string LibraryCodePageName() { return "UTF-8"; }
std::filesystem::path PathFromLibraryText(const char* text) { return std::filesystem::path(text ? text : ""); }
std::filesystem::path PathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string Utf8FromPath(const std::filesystem::path& path) { return path.string(); }

}  // namespace nimbra::platform
