/*
 * Finds the file of the loaded module that holds an address, through the module handle on Windows
 * and dladdr elsewhere, giving an empty string when the OS names none.
 */
#include "cli/LibraryPath.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/Text.h"
#else
#include <dlfcn.h>
#endif

namespace nimbra::cli {

std::string LoadedLibraryPath(const void* address) {
#ifdef _WIN32
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(module, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
    // A count equal to the buffer's size means the name was cut short, so it counts as unknown.
    if (n == 0 || n >= sizeof path / sizeof path[0]) return {};
    return platform::Utf8FromPath(std::wstring(path, n));
#else
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
#endif
}

}  // namespace nimbra::cli
