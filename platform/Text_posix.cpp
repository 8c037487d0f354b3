// The library's 8-bit text is the locale's, and the locale is UTF-8 here.
#include "Text.h"

namespace nimbra::platform {

std::string Utf8FromLibraryText(const char* text) { return text ? std::string(text) : std::string(); }
std::string LibraryTextFromUtf8(const std::string& utf8) { return utf8; }
std::filesystem::path PathFromLibraryText(const char* text) { return std::filesystem::path(text ? text : ""); }
std::filesystem::path PathFromUtf8(const std::string& utf8) { return std::filesystem::path(utf8); }

}  // namespace nimbra::platform
