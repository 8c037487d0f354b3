// Devices on Windows: COM ports by their DOS names, the registry walk under
// Enum\USB for the bridges' ports, and the virtual bus's entries for the bridge
// behind a port (identity file, latch over TCP on 127.0.0.1). Bus files are named
// through BusFileName: `COM3.usb` would otherwise open the device COM3.
#include "platform/Devices.h"
#include "platform/DevicesBus.h"

#include "platform/BusFiles_win32.h"
#include "bus/VirtualBus.h"
#include "platform/Win32Util.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace nimbra::platform {
namespace {

using win32::Narrow;
using win32::Wide;

// "COM%d" as the registry writes it: the number starts at 0, so a text that does
// not begin with COM (or has no digits after it) gives 0.
int ComNumberOf(const wchar_t* text) {
    if (_wcsnicmp(text, L"COM", 3) != 0) return 0;
    int n = 0;
    if (swscanf(text + 3, L"%d", &n) != 1) return 0;
    return n;
}

bool IsOpenCharDevice(std::intptr_t native) {
    HANDLE h = win32::Handle(native);
    return native != -1 && native != 0 && GetFileType(h) == FILE_TYPE_CHAR;
}

}  // namespace

std::string VirtualBusFolder() {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(L"NIMBRA_VIRTUAL_BUS", value, 1024);
    if (n == 0 || n >= 1024) return {};
    std::string dir = Narrow(std::wstring(value, n));
    // A Unix path, as the simulator's side names the bus: Wine shows / as drive Z:.
    if (dir[0] == '/') {
        std::replace(dir.begin(), dir.end(), '/', '\\');
        dir = "Z:" + dir;
    }
    return dir;
}

// The maker's library beside the program reaches the loggers; the stand-in of the
// same name reaches the virtual bus.
bool CommandLinkReachesLoggers() { return true; }

std::string ComDevicePath(int com) {
    // A COM port is a COM port on the virtual bus too: the Wine harness links the
    // prefix's COMn to the bus's tty. The short name serves COM1..COM9; from COM10
    // on only the device namespace knows the port.
    char name[16];
    std::snprintf(name, sizeof name, com >= 1 && com <= 9 ? "COM%d" : "\\\\.\\COM%d", com);
    return name;
}

std::string PortLabel(int com) { return "COM" + std::to_string(com); }

// Windows names a port, not the socket it hangs on.
std::string UsbPathOfCom(int /*com*/) { return {}; }

std::vector<int> UsbComPorts(std::uint16_t vendor, std::uint16_t product) {
    std::vector<int> ports;
    wchar_t key[256];
    std::swprintf(key, 256, L"SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_%04x&Pid_%04x", vendor, product);
    HKEY device = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &device) != ERROR_SUCCESS) return ports;
    // Every instance Windows has recorded, plugged in now or not; the caller's open
    // test tells them apart.
    for (DWORD index = 0;; ++index) {
        wchar_t instance[1024];
        DWORD length = 1024;
        if (RegEnumKeyExW(device, index, instance, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        wchar_t params[256];
        const int n = std::swprintf(params, 256, L"%ls\\%ls\\Device Parameters", key, instance);
        if (n < 0 || n >= 256) continue;  // a path the registry API would not take
        HKEY parameters = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, params, 0, KEY_READ, &parameters) != ERROR_SUCCESS) continue;
        wchar_t portName[33] = {};  // 64 bytes of value and a terminator of our own
        DWORD size = 64;
        if (RegQueryValueExW(parameters, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(portName), &size) ==
            ERROR_SUCCESS) {
            const int com = ComNumberOf(portName);
            if (com >= 1 && com <= 255) ports.push_back(com);
        }
        RegCloseKey(parameters);
    }
    RegCloseKey(device);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

BridgeResult ReadBridgeIdentity(std::intptr_t nativeHandle, BridgeIdentity* out) {
    if (!IsOpenCharDevice(nativeHandle)) return BridgeResult::BadHandle;
    // A real bridge answers through the maker's runtime only.
    const std::string dir = VirtualBusFolder();
    if (dir.empty()) return BridgeResult::NotFound;
    const int com = BusComOfHandle(dir, nativeHandle);
    if (com == 0) return BridgeResult::NotFound;
    auto id = bus::ReadIdentityFile(BusFileName(bus::IdentityPath(dir, com)));
    if (!id) return BridgeResult::IoFailed;
    *out = BridgeIdentity{id->vendor, id->product, id->productString, id->serial};
    return BridgeResult::Ok;
}

BridgeResult WriteBridgeLatch(std::intptr_t nativeHandle, std::uint16_t mask, std::uint16_t latch) {
    if (!IsOpenCharDevice(nativeHandle)) return BridgeResult::BadHandle;
    const std::string dir = VirtualBusFolder();
    if (dir.empty()) return BridgeResult::NotFound;
    const int com = BusComOfHandle(dir, nativeHandle);
    if (com == 0) return BridgeResult::NotFound;
    return BusLatchExchange(dir, com, mask, latch);
}

}  // namespace nimbra::platform
