// Text at the flash library's boundary. Inside, texts are UTF-8; the library's C
// exports take and give 8-bit text in the system's code page: UTF-8 on POSIX (so
// these are identities there), the ANSI code page on Windows. Text_posix.cpp /
// Text_win32.cpp (MultiByteToWideChar / WideCharToMultiByte).
#pragma once

#include <filesystem>
#include <string>

namespace nimbra::platform {

// 8-bit text from a C export's caller to UTF-8.
std::string Utf8FromLibraryText(const char* text);
// UTF-8 to the 8-bit text a C export hands out; what the code page cannot hold
// becomes '?'.
std::string LibraryTextFromUtf8(const std::string& utf8);

// A path passed to a C export, for opening files.
std::filesystem::path PathFromLibraryText(const char* text);
// A UTF-8 path as the OS opens it.
std::filesystem::path PathFromUtf8(const std::string& utf8);

}  // namespace nimbra::platform
