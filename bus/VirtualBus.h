// The virtual bus contract: the names and files of the simulator's bus folder
// (NIMBRA_VIRTUAL_BUS), shared by the platform layer and the simulator. No OS
// calls: whether the bus is used at all, and how its entries are opened, is the
// platform layer's business (platform/Devices.h). The layout is described in
// simulator/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::bus {

inline constexpr const char* kEnvVar = "NIMBRA_VIRTUAL_BUS";
inline constexpr std::uint16_t kVendorId = 0x2a7c;

struct UsbIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string productString;
    std::string serial;
    // The tty behind `COMn` (`/dev/pts/K`), the target of its link: a program that
    // cannot read symbolic links (one under Wine) matches its port by it.
    std::string device;
};

// Paths of the bus entries in the bus folder `dir`.
std::string ComEntryPath(const std::string& dir, int com);
std::string IdentityPath(const std::string& dir, int com);
std::string GpioSocketPath(const std::string& dir, int com);
std::string CommandLinkPath(const std::string& dir, std::uint16_t productId, std::uint32_t serial);
// The bus's mark that no command link reaches its loggers (as on a PC with a real
// logger and no command-link library): the bridges alone are there.
std::string NoCommandLinkPath(const std::string& dir);

// Parses a `COMn.usb` identity file; nullopt when it cannot be read or lacks vendor/product.
std::optional<UsbIdentity> ReadIdentityFile(const std::string& path);
// Writes one (used by the simulator), replacing it atomically.
bool WriteIdentityFile(const std::string& path, const UsbIdentity& id);

// COM numbers (1..255) that have a `COMn` entry on the bus, ascending.
std::vector<int> ListBusComPorts(const std::string& dir);

// Serial numbers of the loggers of `productId` that have a command-link socket, ascending.
std::vector<std::uint32_t> ListBusLoggers(const std::string& dir, std::uint16_t productId);

// The command-link entry of logger `serial` of any product (`link-PPPP-S`, the first
// by name); empty when there is none.
std::string FindCommandLink(const std::string& dir, std::uint32_t serial);

}  // namespace nimbra::bus
