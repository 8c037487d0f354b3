// Text at the flash library's boundary. Inside, texts are UTF-8; the library's C
// exports take and give 8-bit text in the system's code page: UTF-8 on POSIX (so
// these are identities there), the ANSI code page on Windows (932 on a Japanese
// Windows). Text_posix.cpp / Text_win32.cpp (MultiByteToWideChar /
// WideCharToMultiByte).
#pragma once

#include <filesystem>
#include <string>

namespace nimbra::platform {

// 8-bit text from a C export's caller to UTF-8.
std::string Utf8FromLibraryText(const char* text);
// UTF-8 to the 8-bit text a C export hands out; what the code page cannot hold
// becomes '?'.
std::string LibraryTextFromUtf8(const std::string& utf8);

// UTF-8 to the 8-bit text a C export takes, character for character: false (`out`
// untouched) when the code page has no character for some of it; `unmappable` then
// receives the first such character (UTF-8). Never a look-alike in its place: in
// code page 932 U+00A5 would become the separator '\' and name another file.
bool LibraryTextFromUtf8Exact(const std::string& utf8, std::string& out, std::string* unmappable = nullptr);
// How many of the first `maxBytes` bytes of 8-bit library text form whole
// characters: a text cut there ends on no half of one (a lead byte of code page
// 932, a part of a UTF-8 sequence).
std::size_t LibraryTextWholeBytes(const std::string& text, std::size_t maxBytes);
// The name of that code page for messages: "932", "1252", ...; "UTF-8" on POSIX.
std::string LibraryCodePageName();

// A path passed to a C export, for opening files.
std::filesystem::path PathFromLibraryText(const char* text);
// A UTF-8 path as the OS opens it. Never std::filesystem::path(std::string) for
// UTF-8: on Windows that takes the bytes in another code page.
std::filesystem::path PathFromUtf8(const std::string& utf8);
// The UTF-8 of a path.
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace nimbra::platform
