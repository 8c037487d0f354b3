// Log records to the viewer's mailslot \\.\mailslot\Skelmor: opened as an existing
// file for writing, one record written, closed. The runtime folder (update lock)
// is the user's %LOCALAPPDATA%\nimbra-update.
#include "platform/LogTransport.h"

#include "platform/Win32Util.h"

#include <cstring>
#include <vector>

namespace nimbra::platform {
namespace {

constexpr const wchar_t* kMailslot = L"\\\\.\\mailslot\\Skelmor";

std::wstring EnvironmentValue(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got < n ? got : 0);
    return value;
}

}  // namespace

std::string RuntimeFolder() {
    // The profile's local folder is the user's own (its ACL keeps others out).
    std::wstring base = EnvironmentValue(L"LOCALAPPDATA");
    if (base.empty()) base = EnvironmentValue(L"TEMP");
    if (base.empty()) return {};
    return win32::Narrow(base) + "\\nimbra-update";
}

std::string PrivateRuntimeFolder(bool create, std::string* why) {
    const std::string folder = RuntimeFolder();
    auto refuse = [&](const std::string& reason) {
        if (why) *why = folder + ": " + reason;
        return std::string();
    };
    if (folder.empty()) return refuse("neither LOCALAPPDATA nor TEMP is set");
    const std::wstring wide = win32::Wide(folder);
    if (create && !CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return refuse(win32::ErrorText(GetLastError()));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refuse(win32::ErrorText(GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return refuse("not a folder");
    // A junction or link could lead anywhere, another user's folder included.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse("a link, not a folder");
    return folder;
}

std::string LogEndpointName() { return "\\\\.\\mailslot\\Skelmor"; }

bool SendLogRecord(const void* record, std::size_t size) {
    HANDLE slot = CreateFileW(kMailslot, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (slot == INVALID_HANDLE_VALUE) return false;  // no viewer running
    DWORD written = 0;
    const BOOL ok = WriteFile(slot, record, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(slot);
    return ok && written == size;
}

bool LogReceiver::Open(std::string* why) {
    Close();
    // A viewer that was killed took its mailslot with it: nothing to replace.
    HANDLE slot = CreateMailslotW(kMailslot, 0, 0, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (why)
            *why = e == ERROR_ALREADY_EXISTS ? "another viewer has the mailslot " + LogEndpointName()
                                             : LogEndpointName() + ": " + win32::ErrorText(e);
        return false;
    }
    native_ = win32::Native(slot);
    name_ = LogEndpointName();
    return true;
}

long LogReceiver::Receive(void* buffer, std::size_t capacity, int timeoutMs, std::string* why) {
    if (native_ == -1) {
        if (why) *why = "not open";
        return -1;
    }
    HANDLE slot = win32::Handle(native_);
    if (!SetMailslotInfo(slot, static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs))) {
        if (why) *why = "SetMailslotInfo: " + win32::ErrorText(GetLastError());
        return -1;
    }
    // A read into too small a buffer fails and keeps the message: size the buffer
    // from the waiting message, or for the largest one when none waits yet.
    DWORD next = MAILSLOT_NO_MESSAGE, count = 0;
    if (!GetMailslotInfo(slot, nullptr, &next, &count, nullptr)) {
        if (why) *why = "GetMailslotInfo: " + win32::ErrorText(GetLastError());
        return -1;
    }
    std::vector<unsigned char> message(next == MAILSLOT_NO_MESSAGE ? 65536 : (next ? next : 1));
    DWORD got = 0;
    if (!ReadFile(slot, message.data(), static_cast<DWORD>(message.size()), &got, nullptr)) {
        const DWORD e = GetLastError();
        if (e == ERROR_SEM_TIMEOUT) return 0;
        if (e == ERROR_INSUFFICIENT_BUFFER) {
            // Arrived during the wait and larger than guessed: read it at its size.
            if (!GetMailslotInfo(slot, nullptr, &next, &count, nullptr) || next == MAILSLOT_NO_MESSAGE) return 0;
            message.resize(next ? next : 1);
            if (!ReadFile(slot, message.data(), static_cast<DWORD>(message.size()), &got, nullptr)) {
                if (why) *why = "ReadFile: " + win32::ErrorText(GetLastError());
                return -1;
            }
        } else {
            if (why) *why = "ReadFile: " + win32::ErrorText(e);
            return -1;
        }
    }
    const std::size_t keep = got < capacity ? got : capacity;
    if (keep > 0 && buffer) std::memcpy(buffer, message.data(), keep);
    return static_cast<long>(got);
}

void LogReceiver::Close() {
    if (native_ == -1) return;
    CloseHandle(win32::Handle(native_));
    native_ = -1;
    name_.clear();
}

}  // namespace nimbra::platform
