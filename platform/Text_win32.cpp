// The library's 8-bit text is the ANSI code page's; inside, texts are UTF-8.
#include "platform/Text.h"

#include "platform/Win32Util.h"

namespace nimbra::platform {

using win32::Narrow;
using win32::Wide;

// Two conversions through UTF-16, from the ANSI code page to wide text and from wide text to
// UTF-8; a null text gives an empty string.
std::string Utf8FromLibraryText(const char* text) { return text ? Narrow(Wide(text, CP_ACP)) : std::string(); }

std::string LibraryTextFromUtf8(const std::string& utf8) { return Narrow(Wide(utf8), CP_ACP); }

bool LibraryTextFromUtf8Exact(const std::string& utf8, std::string& out, std::string* unmappable) {
    std::wstring bad;
    // `bad` holds the first character without a mapping only when the conversion fails, and is
    // turned into UTF-8 for the caller.
    if (win32::NarrowExact(Wide(utf8), CP_ACP, out, &bad)) return true;
    if (unmappable) *unmappable = Narrow(bad);
    return false;
}

std::size_t LibraryTextWholeBytes(const std::string& text, std::size_t maxBytes) {
    return win32::WholeCharacterBytes(text, maxBytes, GetACP());
}

std::string LibraryCodePageName() {
    const UINT cp = GetACP();
    // A system whose ANSI code page is UTF-8 reports the same name as the POSIX build.
    return cp == CP_UTF8 ? "UTF-8" : std::to_string(cp);
}

std::filesystem::path PathFromLibraryText(const char* text) {
    // Decoded to UTF-16 first, so the path holds the characters the ANSI text names; a null text
    // gives an empty path.
    return std::filesystem::path(text ? Wide(text, CP_ACP) : std::wstring());
}

std::filesystem::path PathFromUtf8(const std::string& utf8) { return std::filesystem::path(Wide(utf8)); }

std::string Utf8FromPath(const std::filesystem::path& path) { return Narrow(path.wstring()); }

}  // namespace nimbra::platform
