// Process and lock services on Windows: the lock is LockFileEx on a byte far beyond
// the file's text (a Windows lock keeps others from reading the bytes it covers,
// and whoever meets the lock must read the holder's name).
#include "platform/Process.h"

#include "platform/Win32Util.h"

#include <cctype>

namespace nimbra::platform {
namespace {

using win32::ErrorText;
using win32::Handle;
using win32::Wide;

// The locked byte: far past any text the file will hold.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

OVERLAPPED LockPlace() {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return at;
}

std::string ReadText(HANDLE h) {
    char buffer[256] = {};
    DWORD got = 0;
    OVERLAPPED at{};  // from the start, whatever the handle's position
    if (!ReadFile(h, buffer, sizeof buffer - 1, &got, &at)) return {};
    return std::string(buffer, got);
}

}  // namespace

std::string ProgramName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "unknown program";
    std::wstring name(path, n);
    const auto sep = name.find_last_of(L"\\/");
    if (sep != std::wstring::npos) name.erase(0, sep + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
    return win32::Narrow(name);
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

FileLock::Result FileLock::Acquire(const std::string& path, const std::string& owner, std::string& text) {
    Release();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the name is opened itself,
    // never followed, and refused below.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        text = path + ": " + ErrorText(GetLastError());
        return Result::Unavailable;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        text = path + ": not a plain file";
        return Result::Unavailable;
    }
    OVERLAPPED at = LockPlace();
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD e = GetLastError();
        if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
            CloseHandle(h);
            text = path + ": " + ErrorText(e);
            return Result::Unavailable;
        }
        text = ReadText(h);
        CloseHandle(h);
        return Result::Held;
    }
    // The lock holds all the same when the name cannot be written; only the name is
    // then missing for whoever meets it.
    LARGE_INTEGER zero{};
    DWORD written = 0;
    OVERLAPPED start{};
    if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h))
        WriteFile(h, owner.data(), static_cast<DWORD>(owner.size()), &written, &start);
    native_ = win32::Native(h);
    return Result::Taken;
}

void FileLock::Release() {
    if (native_ == -1) return;
    HANDLE h = Handle(native_);
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) SetEndOfFile(h);
    OVERLAPPED at = LockPlace();
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
    native_ = -1;
}

bool FileLock::Held(const std::string& path, std::string& text) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = LockPlace();
    bool held = false;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        UnlockFileEx(h, 0, 1, 0, &at);
    } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
        held = true;
        text = ReadText(h);
    }
    CloseHandle(h);
    return held;
}

// Windows does not tell which process holds a COM port (the driver knows only
// that it is open); the caller then names no holder.
std::vector<std::string> ProcessesHolding(const std::string& /*path*/) { return {}; }

PortProbe ProbePort(const std::string& path) {
    PortProbe probe;
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return probe;
    }
    const DWORD e = GetLastError();
    probe.error = static_cast<int>(e);
    probe.errorText = ErrorText(e);
    probe.userErrorText = win32::UserErrorText(e);
    // A COM port refuses a second open with "access denied": it is held elsewhere.
    // No group or permission stands between a user and a COM port on Windows. The
    // registry keeps the ports of bridges that are unplugged: no such device.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) probe.kind = PortProbe::HeldElsewhere;
    else if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) probe.kind = PortProbe::Absent;
    else probe.kind = PortProbe::Other;
    return probe;
}

std::string DeviceKey(const std::string& path, const std::string& fallback) {
    // "\\.\COM3" and "COM3" are one device: the key is the DOS device name.
    std::string name = path;
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("//./", 0) == 0) name.erase(0, 4);
    if (name.size() < 4 || name.size() > 6) return fallback;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.rfind("COM", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos) return fallback;
    return name;
}

}  // namespace nimbra::platform
