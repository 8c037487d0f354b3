#include "maker/win32/DllLoading.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <delayimp.h>

#include "platform/Win32Util.h"

// The module this code is linked into: the program, or KorvatSarnUpdate.dll.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The delay-load descriptors that dlltool's import libraries put into .text$2
// end with an all-zero one, as readers of the table expect (.text$* is laid out
// sorted by name, so this follows the last of them).
__asm__(".section .text$2z,\"xr\"\n\t.balign 4\n\t.space 32\n\t.text\n");

namespace nimbra::maker {
namespace {

using platform::win32::Narrow;
using platform::win32::Wide;

std::wstring ModuleFolder(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring SystemFolder() {
    wchar_t path[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// `name` from the folder of `owner`, else from the system folder, by full path:
// a full path is never searched for. `found`: the file tried (empty: none there).
HMODULE LoadFromOwnPlaces(const std::wstring& name, HMODULE owner, std::wstring& found) {
    found.clear();
    for (const std::wstring& folder : {ModuleFolder(owner), SystemFolder()}) {
        if (folder.empty()) continue;
        const std::wstring path = folder + L"\\" + name;
        if (!IsFile(path)) continue;
        found = path;
        // Its own imports are then looked for beside it first.
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// The delay-load helper asks here before it would call LoadLibraryA itself (which
// searches the current folder too). A DLL not found in our places fails as the
// helper fails for a DLL it cannot load; it never goes on to search elsewhere.
FARPROC WINAPI NotifyHook(unsigned notify, PDelayLoadInfo info) {
    if (notify != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
    std::wstring found;
    HMODULE module = LoadFromOwnPlaces(Wide(info->szDll, CP_ACP), reinterpret_cast<HMODULE>(&__ImageBase), found);
    if (module) return reinterpret_cast<FARPROC>(module);
    info->dwLastError = GetLastError();
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
    return nullptr;
}

}  // namespace

void RestrictDllSearch() {
    SetDllDirectoryW(L"");
    // Windows 8 on (and 7 with its update KB2533623): later loads by name look in the
    // program's folder and the system folder only.
    using SetDefaultDirs = BOOL(WINAPI*)(DWORD);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        auto set = reinterpret_cast<SetDefaultDirs>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
        if (set) set(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
}

const std::vector<std::string>& MakerDllNames() {
    static const std::vector<std::string> names = {"KorvatSarnComm.dll", "KorvatSarnUsbSerialEx.dll",
                                                   "CP210xRuntime.dll"};
    return names;
}

int DllFileBits(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    auto readAt = [file](LONG offset, void* into, DWORD size) {
        DWORD got = 0;
        return SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               ReadFile(file, into, size, &got, nullptr) && got == size;
    };
    int bits = 0;
    IMAGE_DOS_HEADER dos{};
    DWORD signature = 0;
    WORD machine = 0;
    if (readAt(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
        readAt(dos.e_lfanew, &signature, sizeof signature) && signature == IMAGE_NT_SIGNATURE &&
        readAt(dos.e_lfanew + 4, &machine, sizeof machine)) {
        if (machine == IMAGE_FILE_MACHINE_I386) bits = 32;
        if (machine == IMAGE_FILE_MACHINE_AMD64) bits = 64;
    }
    CloseHandle(file);
    return bits;
}

std::vector<DllProblem> LoadMakerDlls() {
    const int ownBits = static_cast<int>(sizeof(void*) * 8);
    HMODULE program = GetModuleHandleW(nullptr);
    const std::string folder = Narrow(ModuleFolder(program));
    std::vector<DllProblem> problems;
    std::vector<std::string> names = {"KorvatSarnUpdate.dll"};
    names.insert(names.end(), MakerDllNames().begin(), MakerDllNames().end());
    for (const std::string& name : names) {
        std::wstring found;
        if (LoadFromOwnPlaces(Wide(name), program, found)) continue;  // stays loaded for the calls to come
        const DWORD error = GetLastError();
        DllProblem p;
        p.dll = name;
        p.folder = folder;
        p.ownBits = ownBits;
        p.ours = name == names.front();
        if (found.empty()) {
            p.kind = DllProblem::Missing;
        } else {
            p.path = Narrow(found);
            const int bits = DllFileBits(found);
            if (bits > 0 && bits != ownBits) {
                p.kind = DllProblem::OtherBitness;
                p.fileBits = bits;
            } else {
                p.kind = DllProblem::Unloadable;
                p.error = platform::win32::ErrorText(error, GetUserDefaultUILanguage());
                // Some of the system's texts name the file as "%1" ("%1 is not a valid
                // Win32 application").
                for (auto at = p.error.find("%1"); at != std::string::npos; at = p.error.find("%1", at + name.size()))
                    p.error.replace(at, 2, name);
            }
        }
        problems.push_back(p);
    }
    return problems;
}

}  // namespace nimbra::maker

// The hook of this module's delay-load helper (mingw-w64's reads this variable).
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = &nimbra::maker::NotifyHook;
}
