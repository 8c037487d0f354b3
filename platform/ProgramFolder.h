// The running program's folder and the names of files beside it. Every file the
// program and the flash library use beside themselves is built from these.
// ProgramFolder_posix.cpp: /proc/self/exe. ProgramFolder_win32.cpp:
// GetModuleFileNameW of the executable.
#pragma once

#include <string>

namespace nimbra::platform {

// Folder of the running executable (UTF-8), without a trailing separator; "." when
// the OS cannot say.
std::string ProgramFolder();

// File names of a program and of a shared library called `base` on this OS:
// "Skelmor" / "Skelmor.exe", "NimbraUpdateRes.so" / "NimbraUpdateRes.dll".
std::string ExecutableFileName(const std::string& base);
std::string SharedLibraryFileName(const std::string& base);

}  // namespace nimbra::platform
