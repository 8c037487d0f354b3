/*
 * Gives bus files Windows names that DOS device names cannot capture, and finds which bus COM port
 * an open handle is. Wine's Unix name for the handle's device is matched against each port's
 * identity file, which is read through BusFileName.
 */
#include "platform/BusFiles_win32.h"

#include <windows.h>

#include <string_view>
#include <vector>

#include "bus/VirtualBus.h"

namespace nimbra::platform {

std::string BusFileName(const std::string& path) {
    static constexpr std::string_view kLong = "\\\\?\\";
    std::string name = path;
    for (char& c : name)
        if (c == '/') c = '\\';
    if (name.starts_with(kLong)) return name;
    // Tested on the unconverted path: /tmp/bus/COM3.usb becomes \\?\Z:\tmp\bus\COM3.usb.
    if (!path.empty() && path.front() == '/') return std::string(kLong) + "Z:" + name;
    const bool driveAbsolute = name.size() >= 3 && name[1] == ':' && name[2] == '\\';
    // C:/bus/COM3.usb becomes \\?\C:\bus\COM3.usb; a relative name is returned as given, its
    // slashes unconverted.
    return driveAbsolute ? std::string(kLong) + name : path;
}

namespace {

// The Unix path of the device `handle` has open, through Wine's own export; empty
// elsewhere. Wine names a port's device by its resolved Unix path (`\\?\Z:\dev\pts\3`).
std::string UnixDeviceOf(HANDLE handle) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto toUnix = kernel ? reinterpret_cast<ToUnix>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
                         : nullptr;
    if (!toUnix) return {};
    std::vector<wchar_t> name(1024);
    const DWORD n = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A result at or above the buffer size is the size the name would need, so an over-long name
    // counts as unknown.
    if (n == 0 || n >= name.size()) return {};
    char* unixName = toUnix(name.data());
    if (!unixName) return {};
    std::string result(unixName);
    // The name is copied before its buffer is freed on the process heap.
    HeapFree(GetProcessHeap(), 0, unixName);
    return result;
}

}  // namespace

int BusComOfHandle(const std::string& busFolder, std::intptr_t handle) {
    if (handle == 0 || handle == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) return 0;
    const std::string device = UnixDeviceOf(reinterpret_cast<HANDLE>(handle));
    if (device.empty()) return 0;
    for (int com : bus::ListBusComPorts(busFolder)) {
        const auto id = bus::ReadIdentityFile(BusFileName(bus::IdentityPath(busFolder, com)));
        if (id && id->device == device) return com;
    }
    return 0;
}

}  // namespace nimbra::platform
