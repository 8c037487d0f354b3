#include "platform/ProgramFolder.h"

#include "platform/LogTransport.h"
#include "platform/Win32Util.h"

namespace nimbra::platform {

std::string ProgramFolder() {
    // Long paths exceed MAX_PATH: grow until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return ".";
        path.resize(path.size() * 2);
    }
    const auto sep = path.find_last_of(L"\\/");
    if (sep == std::wstring::npos) return ".";
    // Keep the separator of a drive's root ("C:\"): "C:" alone names a current folder.
    if (sep == 2 && path[1] == L':') return win32::Narrow(path.substr(0, 3));
    return win32::Narrow(path.substr(0, sep));
}

std::string ExecutableFileName(const std::string& base) { return base + ".exe"; }
std::string SharedLibraryFileName(const std::string& base) { return base + ".dll"; }

// The profile's local folder, the one the update lock uses too: no XDG variables
// on Windows.
std::string UserStateFolder(std::string* why) {
    std::string folder = RuntimeFolder();
    if (folder.empty() && why) *why = "neither LOCALAPPDATA nor TEMP is set";
    return folder;
}

std::string UserConfigFolder(std::string* why) { return UserStateFolder(why); }

std::string UserCacheFolder(std::string* why) {
    const std::string state = UserStateFolder(why);
    return state.empty() ? state : InFolder(state, "cache");
}

}  // namespace nimbra::platform
