// Files on Windows: regular files checked on the opened handle (GetFileType and the
// handle's attributes), replacement through a CREATE_NEW temporary and
// MoveFileExW(MOVEFILE_REPLACE_EXISTING).
#include "platform/Files.h"

#include "platform/Win32Util.h"

#include <atomic>
#include <cstdio>

namespace nimbra::platform {
namespace {

using win32::Handle;
using win32::Native;
using win32::Wide;

const char* KindOfType(DWORD type) {
    switch (type) {
    case FILE_TYPE_CHAR: return "a character device";
    case FILE_TYPE_PIPE: return "a pipe";
    default: return "a special file";
    }
}

bool NotFound(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME; }

}  // namespace

OpenFailure InputFile::Open(const std::string& path) {
    Close();
    error_.clear();
    const std::wstring wide = Wide(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // A folder refuses a plain open with "access denied": say what it is.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error_ = "a folder";
            return OpenFailure::NotRegular;
        }
        error_ = win32::ErrorText(e);
        return NotFound(e) ? OpenFailure::NotFound : OpenFailure::Other;
    }
    // The type of what was opened, not of the name: a device or pipe name ("CON",
    // "\\.\pipe\x") is no firmware file.
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        error_ = KindOfType(type);
        CloseHandle(h);
        return OpenFailure::NotRegular;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        error_ = win32::ErrorText(GetLastError());
        CloseHandle(h);
        return OpenFailure::Unreadable;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        error_ = "a folder";
        CloseHandle(h);
        return OpenFailure::NotRegular;
    }
    native_ = Native(h);
    size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return OpenFailure::None;
}

long long InputFile::Read(void* buffer, std::size_t n) {
    if (native_ == -1) return -1;
    const DWORD ask = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(Handle(native_), buffer, ask, &got, nullptr)) {
        error_ = win32::ErrorText(GetLastError());
        return -1;
    }
    return got;
}

void InputFile::Close() {
    if (native_ == -1) return;
    CloseHandle(Handle(native_));
    native_ = -1;
    size_ = 0;
}

bool ReplacingFile::Create(const std::string& target, Access /*access*/) {
    // The folder's inherited permissions decide who reads the file on Windows:
    // both kinds of access come out as a plain create does.
    Discard();
    error_.clear();
    refused_ = false;
    const auto sep = target.find_last_of("\\/");
    const std::string folder = sep == std::string::npos ? "." : target.substr(0, sep);
    const std::string name = sep == std::string::npos ? target : target.substr(sep + 1);
    static std::atomic<unsigned> counter{0};
    DWORD e = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%lx.%x.%llx", GetCurrentProcessId(), counter++,
                      static_cast<unsigned long long>(GetTickCount64()));
        const std::string temp = folder + "\\." + name + suffix;
        // CREATE_NEW neither opens an existing file nor follows a link at the name,
        // so nobody can have prepared the temporary.
        HANDLE h = CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            native_ = Native(h);
            temp_ = temp;
            target_ = target;
            return true;
        }
        e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) break;
    }
    refused_ = e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT;
    error_ = win32::ErrorText(e);
    return false;
}

bool ReplacingFile::Write(const void* data, std::size_t n) {
    if (native_ == -1) {
        error_ = win32::ErrorText(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t left = n - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD w = 0;
        if (!WriteFile(Handle(native_), p + done, chunk, &w, nullptr) || w == 0) {
            error_ = win32::ErrorText(GetLastError());
            return false;
        }
        done += w;
    }
    return true;
}

bool ReplacingFile::Commit() {
    if (native_ == -1) {
        error_ = win32::ErrorText(ERROR_INVALID_HANDLE);
        return false;
    }
    bool ok = CloseHandle(Handle(native_)) != 0;
    if (!ok) error_ = win32::ErrorText(GetLastError());
    native_ = -1;
    // Renaming over the name replaces whatever lies there (a link included) in one
    // step; it never writes through it.
    if (ok && !MoveFileExW(Wide(temp_).c_str(), Wide(target_).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error_ = win32::ErrorText(GetLastError());
        ok = false;
    }
    if (!ok) DeleteFileW(Wide(temp_).c_str());
    temp_.clear();
    return ok;
}

void ReplacingFile::Discard() {
    if (native_ != -1) CloseHandle(Handle(native_));
    native_ = -1;
    if (!temp_.empty()) DeleteFileW(Wide(temp_).c_str());
    temp_.clear();
}

bool EnsurePrivateFolder(const std::string& path, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = path + ": " + reason;
        return false;
    };
    if (path.empty()) return refuse("no folder named");
    // Missing parents first. Under the user's profile (where the callers put it) a
    // new folder inherits the profile's ACL, which keeps other users out.
    const std::wstring wide = Wide(path);
    for (std::size_t sep = wide.find_first_of(L"\\/", 3); sep != std::wstring::npos;
         sep = wide.find_first_of(L"\\/", sep + 1)) {
        const std::wstring part = wide.substr(0, sep);
        if (GetFileAttributesW(part.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return refuse(win32::ErrorText(GetLastError()));
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return refuse(win32::ErrorText(GetLastError()));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refuse(win32::ErrorText(GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse("not a folder");
    // A junction or link could lead anywhere, another user's folder included.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse("a link, not a folder");
    return true;
}

bool RemoveFile(const std::string& path, std::string* why) {
    if (DeleteFileW(Wide(path).c_str())) return true;
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    if (why) *why = path + ": " + win32::ErrorText(e);
    return false;
}

bool FolderTakesNewFiles(const std::string& folder, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = folder + ": " + reason;
        return false;
    };
    const DWORD attributes = GetFileAttributesW(Wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refuse(win32::ErrorText(GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse("not a folder");
    // The folder's ACL is not examined: only an attempt would tell.
    return true;
}

}  // namespace nimbra::platform
