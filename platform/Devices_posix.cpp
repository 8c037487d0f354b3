// Devices on POSIX: the virtual bus's entries, or /dev/ttyUSB*, sysfs and the
// bridge's gpiochip.
#include "platform/Devices.h"
#include "platform/DevicesBus.h"

#include "bus/VirtualBus.h"

#include <gpiod.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace nimbra::platform {
namespace {

// Only the first line is read, with trailing whitespace stripped; a file that cannot be opened
// gives an empty string, which ParseHex16 rejects.
std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// The whole text must be hex within 0..FFFF: "04d8" gives 0x04D8, while "", "0x04d8" (parsing
// stops at the x) and "10000" fail, leaving *out as it was.
bool ParseHex16(const std::string& text, std::uint16_t* out) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v > 0xFFFF) return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

// The USB device (the sysfs folder holding idVendor) at or above `dev`.
fs::path UsbDeviceAbove(fs::path dev) {
    std::error_code ec;
    // Climbs parent folders until one holds idVendor, stopping at /sys/devices or at the root; a
    // failed exists check counts as absent, and an empty path means none.
    for (; dev.has_relative_path() && dev != "/sys/devices"; dev = dev.parent_path())
        if (fs::exists(dev / "idVendor", ec)) return dev;
    return {};
}

bool OpenCharDevice(std::intptr_t handle, struct stat* st) {
    // The range check makes the cast to int lossless; only an fd open on a character device
    // passes.
    return handle >= 0 && handle <= INT32_MAX && fstat(static_cast<int>(handle), st) == 0 && S_ISCHR(st->st_mode);
}

// The USB device of the tty open on `handle`.
BridgeResult UsbDeviceOf(std::intptr_t handle, fs::path* out) {
    struct stat st {};
    if (!OpenCharDevice(handle, &st)) return BridgeResult::BadHandle;
    // The tty's major and minor numbers name its /sys/dev/char link, which canonical resolves to
    // the tty's folder in the device tree.
    const std::string link = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    std::error_code ec;
    const fs::path dev = fs::canonical(link, ec);
    if (ec) return BridgeResult::NotFound;
    *out = UsbDeviceAbove(dev);
    return out->empty() ? BridgeResult::NotFound : BridgeResult::Ok;
}

// Which COM entry of the bus the tty open on `handle` is: the `COMn` link whose
// target is the same device; 0 when none.
int BusComOf(const std::string& dir, std::intptr_t handle) {
    struct stat st {};
    if (!OpenCharDevice(handle, &st)) return 0;
    for (int com : bus::ListBusComPorts(dir)) {
        struct stat ls {};
        if (stat(bus::ComEntryPath(dir, com).c_str(), &ls) != 0) continue;
        // stat follows the COMn link, so the entry's target is compared by device number; entries
        // that fail stat or are not character devices are skipped.
        if (S_ISCHR(ls.st_mode) && ls.st_rdev == st.st_rdev) return com;
    }
    return 0;
}

// The gpiochip that the bridge's driver registered below its USB device.
bool FindGpioChip(const fs::path& usb, std::string* name) {
    std::error_code ec;
    fs::recursive_directory_iterator it(usb, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Entries deeper than depth 3 are neither matched nor descended into, so a gpiochip more
        // than four levels below the USB device is never found.
        if (it.depth() > 3) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string leaf = it->path().filename().string();
        // gpiochip is eight letters, and the name must continue with digits only, as in gpiochip3;
        // gpiochip alone or gpiochip3a is skipped. The first match wins.
        if (leaf.rfind("gpiochip", 0) == 0 && leaf.size() > 8 &&
            leaf.find_first_not_of("0123456789", 8) == std::string::npos) {
            *name = leaf;
            return true;
        }
    }
    return false;
}

BridgeResult RealLatch(std::intptr_t handle, std::uint16_t mask, std::uint16_t latch) {
    fs::path usb;
    if (BridgeResult r = UsbDeviceOf(handle, &usb); r != BridgeResult::Ok) return r;
    std::string chipName;
    if (!FindGpioChip(usb, &chipName)) return BridgeResult::NotFound;
    gpiod_chip* chip = gpiod_chip_open_by_name(chipName.c_str());
    if (!chip) return BridgeResult::IoFailed;
    std::vector<unsigned int> offsets;
    std::vector<int> values;
    // Builds parallel lists: mask 0x0005 with latch 0x0004 gives offsets {0, 2} and values {0, 1}.
    for (unsigned int i = 0; i < 16; ++i) {
        if (!(mask & (1u << i))) continue;
        offsets.push_back(i);
        values.push_back((latch >> i) & 1);
    }
    BridgeResult result = BridgeResult::IoFailed;
    gpiod_line_bulk bulk;
    gpiod_line_bulk_init(&bulk);
    // Offsets ascend, so back() is the highest line asked for; an empty mask, a line past the
    // chip's count or a failed lookup leaves the result IoFailed.
    if (!offsets.empty() && offsets.back() < gpiod_chip_num_lines(chip) &&
        gpiod_chip_get_lines(chip, offsets.data(), static_cast<unsigned int>(offsets.size()), &bulk) == 0) {
        // Requesting the lines as outputs drives them to the values; they are released at once,
        // and the chip is closed on every path once it has been opened.
        if (gpiod_line_request_bulk_output(&bulk, "nimbra-flash", values.data()) == 0) {
            result = BridgeResult::Ok;
            gpiod_line_release_bulk(&bulk);
        }
    }
    gpiod_chip_close(chip);
    return result;
}

BridgeResult BusLatch(const std::string& dir, std::intptr_t handle, std::uint16_t mask, std::uint16_t latch) {
    struct stat st {};
    // Checked first so that a bad handle gives BadHandle, not NotFound.
    if (!OpenCharDevice(handle, &st)) return BridgeResult::BadHandle;
    const int com = BusComOf(dir, handle);
    if (com == 0) return BridgeResult::NotFound;
    return BusLatchExchange(dir, com, mask, latch);
}

}  // namespace

std::string VirtualBusFolder() {
    // Read at every call; an unset variable gives an empty folder, which means the real devices
    // are used.
    const char* v = std::getenv(bus::kEnvVar);
    return v ? std::string(v) : std::string();
}

// No Linux counterpart of the maker's command-link library exists. A bus may
// stand for such a PC (bridges only): it says so with its mark.
bool CommandLinkReachesLoggers() {
    const std::string dir = VirtualBusFolder();
    std::error_code ec;
    // True only on a bus without the no-command-link mark; an error while checking for the mark
    // counts as no mark.
    return !dir.empty() && !fs::exists(bus::NoCommandLinkPath(dir), ec);
}

std::string ComDevicePath(int com) {
    const std::string dir = VirtualBusFolder();
    if (!dir.empty()) return bus::ComEntryPath(dir, com);
    // COM1 is /dev/ttyUSB0 and COM3 is /dev/ttyUSB2; the number is not range-checked here.
    return "/dev/ttyUSB" + std::to_string(com - 1);
}

std::string PortLabel(int com) { return "COM" + std::to_string(com) + " (" + ComDevicePath(com) + ")"; }

std::string UsbPathOfCom(int com) {
    // COM3 reads /sys/class/tty/ttyUSB2/device; the answer is the folder name of the USB device
    // above it, empty when none is found.
    if (!VirtualBusFolder().empty() || com < 1 || com > 255) return {};
    std::error_code ec;
    const fs::path device = fs::canonical("/sys/class/tty/ttyUSB" + std::to_string(com - 1) + "/device", ec);
    if (ec) return {};
    return UsbDeviceAbove(device).filename().string();
}

std::vector<int> UsbComPorts(std::uint16_t vendor, std::uint16_t product) {
    std::vector<int> ports;
    const std::string dir = VirtualBusFolder();
    if (!dir.empty()) {
        // Ports whose identity file is missing or unreadable, or that names another device, are
        // skipped.
        for (int com : bus::ListBusComPorts(dir)) {
            auto id = bus::ReadIdentityFile(bus::IdentityPath(dir, com));
            if (id && id->vendor == vendor && id->product == product) ports.push_back(com);
        }
        return ports;
    }
    // Every /sys/class/tty/ttyUSBk whose USB device carries the identity.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ttyUSB", 0) != 0) continue;
        int k = -1;
        auto [p, err] = std::from_chars(name.data() + 6, name.data() + name.size(), k);
        // Only ttyUSB followed by a number 0..254 is taken, so k + 1 is a COM number 1..255;
        // ttyUSB alone or ttyUSB1a is skipped.
        if (err != std::errc() || p != name.data() + name.size() || k < 0 || k > 254) continue;
        std::error_code ec2;
        const fs::path usb = UsbDeviceAbove(fs::canonical(entry.path() / "device", ec2));
        if (ec2 || usb.empty()) continue;
        std::uint16_t v = 0, pr = 0;
        if (ParseHex16(FirstLine(usb / "idVendor"), &v) && ParseHex16(FirstLine(usb / "idProduct"), &pr) &&
            v == vendor && pr == product)
            ports.push_back(k + 1);
    }
    // Directory order is unspecified; sorting gives callers ascending COM numbers.
    std::sort(ports.begin(), ports.end());
    return ports;
}

BridgeResult ReadBridgeIdentity(std::intptr_t nativeHandle, BridgeIdentity* out) {
    const std::string dir = VirtualBusFolder();
    if (!dir.empty()) {
        struct stat st {};
        if (!OpenCharDevice(nativeHandle, &st)) return BridgeResult::BadHandle;
        const int com = BusComOf(dir, nativeHandle);
        if (com == 0) return BridgeResult::NotFound;
        // The identity comes from the bus port's identity file, the port having been found by
        // matching device numbers.
        auto id = bus::ReadIdentityFile(bus::IdentityPath(dir, com));
        if (!id) return BridgeResult::IoFailed;
        *out = BridgeIdentity{id->vendor, id->product, id->productString, id->serial};
        return BridgeResult::Ok;
    }
    fs::path usb;
    if (BridgeResult r = UsbDeviceOf(nativeHandle, &usb); r != BridgeResult::Ok) return r;
    BridgeIdentity id;
    std::ifstream product(usb / "product"), serial(usb / "serial");
    // Both attributes must open; a bridge without a serial attribute gives IoFailed.
    if (!product || !serial) return BridgeResult::IoFailed;
    std::getline(product, id.productString);
    std::getline(serial, id.serial);
    if (product.bad() || serial.bad()) return BridgeResult::IoFailed;
    for (std::string* s : {&id.productString, &id.serial})
        while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
    // A failed parse is ignored: that id stays 0 from BridgeIdentity's defaults, and the result is
    // still Ok.
    ParseHex16(FirstLine(usb / "idVendor"), &id.vendor);
    ParseHex16(FirstLine(usb / "idProduct"), &id.product);
    *out = id;
    return BridgeResult::Ok;
}

BridgeResult WriteBridgeLatch(std::intptr_t nativeHandle, std::uint16_t mask, std::uint16_t latch) {
    const std::string dir = VirtualBusFolder();
    // The bus folder, when set, decides the path; the two paths are never both taken.
    if (!dir.empty()) return BusLatch(dir, nativeHandle, mask, latch);
    return RealLatch(nativeHandle, mask, latch);
}

}  // namespace nimbra::platform
