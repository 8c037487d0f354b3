// Where the product finds its devices. This is the one place that chooses between
// the simulator's virtual bus (the folder named by NIMBRA_VIRTUAL_BUS, layout in
// simulator/README.md) and the real devices; every caller above asks these
// functions and never looks at the variable itself.
//
// Devices_posix.cpp: bus entries, or /dev/ttyUSB(n-1), sysfs and the bridge's
// gpiochip (libgpiod). Devices_win32.cpp: \\.\COMn, the registry walk under
// Enum\USB, and the bus entries reached over TCP on 127.0.0.1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::platform {

// The virtual bus folder, or empty when the real devices are used.
std::string VirtualBusFolder();
inline bool OnVirtualBus() { return !VirtualBusFolder().empty(); }

// The device name of COM port `com` (1..255) as the OS opens it. POSIX: `<bus>/COMn`
// on the virtual bus, else `/dev/ttyUSB(n-1)`. Windows: always the COM device
// (`COMn` up to 9, `\\.\COMn` from 10); under Wine the harness links it to the bus's tty.
std::string ComDevicePath(int com);

// COM port `com` as texts name it: "COM3" where that is the device's own name
// (Windows), "COM3 (/dev/ttyUSB2)" where the device has another (POSIX).
std::string PortLabel(int com);

// The USB path of the bridge behind COM port `com`: the name its USB device has on
// the bus's tree of hubs and ports ("1-1.2"), which stays with the physical socket
// while device names are handed out anew. Empty on the virtual bus, on Windows, and
// when it cannot be found.
std::string UsbPathOfCom(int com);

// The COM numbers (ascending, 1..255) of every USB bridge with this vendor and
// product id, whether or not they can be opened now: the bus entries whose identity
// file matches, or the OS's own list (sysfs / registry). Windows always walks the
// registry (the harness writes the keys a driver would). Empty when none is known
// or the list cannot be read.
std::vector<int> UsbComPorts(std::uint16_t vendor, std::uint16_t product);

// The USB identity of a bridge.
struct BridgeIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string productString;  // UTF-8
    std::string serial;         // UTF-8
};

enum class BridgeResult {
    Ok,
    BadHandle,  // not an open serial port
    NotFound,   // no bridge behind it (no USB device, no bus entry, no GPIO chip)
    IoFailed,   // the attribute, socket or line could not be read or written
};

// The identity of the bridge behind an open port, from its native handle
// (SerialPort::NativeHandle).
BridgeResult ReadBridgeIdentity(std::intptr_t nativeHandle, BridgeIdentity* out);

// Latch write of the bridge's output lines behind an open port: every line i whose
// bit is set in `mask` (0..15) is driven to bit i of `latch`; others keep their level.
BridgeResult WriteBridgeLatch(std::intptr_t nativeHandle, std::uint16_t mask, std::uint16_t latch);

// The serial numbers (ascending) of the loggers of `productId` whose command link
// can be reached. The real transport is the maker's own library, so outside the
// virtual bus this is empty.
std::vector<std::uint32_t> CommandLinkLoggers(std::uint16_t productId);

// Whether the command link can reach a logger on this system at all. On Windows the
// maker's library does. Elsewhere the maker has no library: only the virtual bus's
// loggers are reachable (unless the bus is marked as having no command link), a real
// logger never, so an update that needs the link must not start there (only its
// main firmware can be rewritten, through the bridge).
bool CommandLinkReachesLoggers();

// The bus entry of the command link of the logger with `serial` (any product id),
// to connect with LocalStream; empty when there is none.
std::string CommandLinkEntry(std::uint32_t serial);

}  // namespace nimbra::platform
