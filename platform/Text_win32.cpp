// The library's 8-bit text is the ANSI code page's; inside, texts are UTF-8.
#include "Text.h"

#include "Win32Util.h"

namespace nimbra::platform {

using win32::Narrow;
using win32::Wide;

std::string Utf8FromLibraryText(const char* text) { return text ? Narrow(Wide(text, CP_ACP)) : std::string(); }

std::string LibraryTextFromUtf8(const std::string& utf8) { return Narrow(Wide(utf8), CP_ACP); }

std::filesystem::path PathFromLibraryText(const char* text) {
    return std::filesystem::path(text ? Wide(text, CP_ACP) : std::wstring());
}

std::filesystem::path PathFromUtf8(const std::string& utf8) { return std::filesystem::path(Wide(utf8)); }

}  // namespace nimbra::platform
