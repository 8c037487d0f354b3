/*
 * Maps COM numbers and logger ids to file names in the bus folder, reads and writes a COM port's
 * .usb identity file as key=value lines, and finds ports and loggers by scanning the folder's file
 * names. The path builders and the scanners must agree on the naming: COMn, COMn.usb, COMn.gpio
 * and link-PPPP-S, with PPPP in lower-case hex and S in decimal.
 */
#include "bus/VirtualBus.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace nimbra::bus {

std::string ComEntryPath(const std::string& dir, int com) { return dir + "/COM" + std::to_string(com); }

std::string IdentityPath(const std::string& dir, int com) {
    return dir + "/COM" + std::to_string(com) + ".usb";
}

std::string GpioSocketPath(const std::string& dir, int com) {
    return dir + "/COM" + std::to_string(com) + ".gpio";
}

std::string NoCommandLinkPath(const std::string& dir) { return dir + "/no-command-link"; }

std::string CommandLinkPath(const std::string& dir, std::uint16_t productId, std::uint32_t serial) {
    char name[64];
    // Product 0x1A2B with serial 42 gives link-1a2b-42.
    std::snprintf(name, sizeof name, "link-%04x-%u", productId, serial);
    return dir + "/" + name;
}

// The whole string must be hex digits in either case, with no 0x prefix; empty text or a value
// above 0xFFFF fails.
static bool ParseHex16(const std::string& s, std::uint16_t& out) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Lines without '=' and unknown keys are skipped, and a value keeps any further '='. A repeated
// key overrides the earlier one, so a later bad vendor line undoes a good one. Both vendor and
// product must parse.
std::optional<UsbIdentity> ReadIdentityFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    UsbIdentity id;
    bool haveVendor = false, haveProduct = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "vendor") haveVendor = ParseHex16(value, id.vendor);
        else if (key == "product") haveProduct = ParseHex16(value, id.product);
        else if (key == "product_string") id.productString = value;
        else if (key == "serial") id.serial = value;
        else if (key == "device") id.device = value;
    }
    if (!haveVendor || !haveProduct) return std::nullopt;
    return id;
}

// Writes a .tmp file beside the target and renames it over the target, so a reader sees either the
// old file or the new one whole; if the rename fails, the .tmp file stays.
bool WriteIdentityFile(const std::string& path, const UsbIdentity& id) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04x", id.vendor);
        out << "vendor=" << buf << "\n";
        std::snprintf(buf, sizeof buf, "%04x", id.product);
        out << "product=" << buf << "\n";
        out << "product_string=" << id.productString << "\n";
        out << "serial=" << id.serial << "\n";
        if (!id.device.empty()) out << "device=" << id.device << "\n";
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<int> ListBusComPorts(const std::string& dir) {
    std::vector<int> ports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // Only COM followed by decimal digits to the end of the name counts, so COM3.usb and
        // COM3.gpio are skipped; COM07 is read as 7.
        if (name.size() < 4 || name.compare(0, 3, "COM") != 0) continue;
        int n = 0;
        auto [p, err] = std::from_chars(name.data() + 3, name.data() + name.size(), n);
        if (err != std::errc() || p != name.data() + name.size() || n < 1 || n > 255) continue;
        ports.push_back(n);
    }
    // Sorted ascending; a missing folder gives an empty list.
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<std::uint32_t> ListBusLoggers(const std::string& dir, std::uint16_t productId) {
    char prefix[32];
    // The prefix uses lower-case hex, so a name written with upper-case digits is not listed.
    std::snprintf(prefix, sizeof prefix, "link-%04x-", productId);
    const std::size_t plen = std::strlen(prefix);
    std::vector<std::uint32_t> serials;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() <= plen || name.compare(0, plen, prefix) != 0) continue;
        std::uint32_t s = 0;
        auto [p, err] = std::from_chars(name.data() + plen, name.data() + name.size(), s);
        if (err != std::errc() || p != name.data() + name.size()) continue;
        serials.push_back(s);
    }
    std::sort(serials.begin(), serials.end());
    return serials;
}

std::string FindCommandLink(const std::string& dir, std::uint32_t serial) {
    std::string best;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // "link-" + 4 hex digits + "-" + decimal serial
        if (name.size() < 11 || name.compare(0, 5, "link-") != 0 || name[9] != '-') continue;
        if (!std::all_of(name.begin() + 5, name.begin() + 9,
                         [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }))
            continue;
        std::uint32_t s = 0;
        const char* first = name.data() + 10;
        const char* last = name.data() + name.size();
        auto [p, err] = std::from_chars(first, last, s);
        if (err != std::errc() || p != last || s != serial) continue;
        // The lexicographically smallest match wins, so the result does not depend on directory
        // order: link-00ff-42 beats link-1a2b-42.
        if (best.empty() || name < best) best = name;
    }
    return best.empty() ? std::string() : dir + "/" + best;
}

}  // namespace nimbra::bus
