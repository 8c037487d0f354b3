// The running program's folder and the names of files beside it. Every file the
// program and the flash library use beside themselves is built from these.
// ProgramFolder_posix.cpp: /proc/self/exe. ProgramFolder_win32.cpp:
// GetModuleFileNameW of the executable.
#pragma once

#include <string>

namespace nimbra::platform {

// The separator of the paths the OS shows; Windows also takes '/' inside a path.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
inline constexpr bool IsPathSeparator(char c) { return c == '/'; }
#endif

// `name` inside `folder`, joined with the OS's own separator (none doubled), so a
// path shown to the user reads as the OS writes it.
inline std::string InFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return IsPathSeparator(folder.back()) ? folder + name : folder + kPathSeparator + name;
}

// The last part of `path` (after its last separator).
inline std::string FileNameOf(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i)
        if (IsPathSeparator(path[i - 1])) return path.substr(i);
    return path;
}

// Folder of the running executable (UTF-8), without a trailing separator; "." when
// the OS cannot say.
std::string ProgramFolder();

// File names of a program and of a shared library called `base` on this OS:
// "Skelmor" / "Skelmor.exe", "NimbraUpdateRes.so" / "NimbraUpdateRes.dll".
std::string ExecutableFileName(const std::string& base);
std::string SharedLibraryFileName(const std::string& base);

// The user's own folder for what the program keeps when its folder cannot be
// written (the run log, the update records): POSIX $XDG_STATE_HOME/nimbra-update,
// else ~/.local/state/nimbra-update (a relative value is ignored); Windows
// %LOCALAPPDATA%\nimbra-update (else under %TEMP%). Empty when it cannot be
// formed; `why` (when given) then names the settings that are missing ("neither
// XDG_STATE_HOME nor HOME is set"). Where it lies only: whether it may be used is
// the caller's question.
std::string UserStateFolder(std::string* why = nullptr);

// The user's cache for what can be made again (images converted from a HEX file
// whose own folder cannot take them): POSIX $XDG_CACHE_HOME/nimbra-update, else
// ~/.cache/nimbra-update (a relative value is ignored); Windows
// %LOCALAPPDATA%\nimbra-update\cache (else under %TEMP%). Empty, with `why`, as
// UserStateFolder.
std::string UserCacheFolder(std::string* why = nullptr);

// The user's folder for the program's settings (the firmware folder chosen in the
// window): POSIX $XDG_CONFIG_HOME/nimbra-update, else ~/.config/nimbra-update (a
// relative value is ignored); Windows the state folder. Empty, with `why`, as
// UserStateFolder.
std::string UserConfigFolder(std::string* why = nullptr);

}  // namespace nimbra::platform
