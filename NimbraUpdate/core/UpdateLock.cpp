#include "core/UpdateLock.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/AppHelpers.h"
#include "platform/Devices.h"
#include "platform/Files.h"
#include "platform/ProgramFolder.h"

namespace nimbra::core {

namespace {

constexpr const char* kPrefix = "nimbra-update-";
constexpr const char* kSuffix = ".lock";

std::string Sanitised(const std::string& key) {
    std::string name = key;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
    return name;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// "nimbra-update (pid 1234)" -> 1234; 0 when the text names none.
long PidIn(const std::string& holder) {
    const auto at = holder.rfind("(pid ");
    if (at == std::string::npos) return 0;
    return std::strtol(holder.c_str() + at + 5, nullptr, 10);
}

}  // namespace

std::string UpdateLockKey(const std::string& ttyPath, const std::string& fallback) {
    return platform::DeviceKey(ttyPath, fallback);
}

std::string LoggerLockKey(std::uint32_t serial, int com) {
    if (serial != 0) return "logger-" + std::to_string(serial);
    const std::string usb = platform::UsbPathOfCom(com);
    if (!usb.empty()) return "usb-" + usb;
    return UpdateLockKey(platform::ComDevicePath(com), "COM" + std::to_string(com));
}

#ifndef _WIN32
namespace {

// A folder every user may make files in and no user may take another's from (the
// sticky bit): the system's place for locks of devices.
bool SharedLockPlace(const std::string& folder) {
    std::error_code ec;
    const auto st = std::filesystem::status(folder, ec);
    if (ec || !std::filesystem::is_directory(st)) return false;
    const auto p = st.permissions();
    using std::filesystem::perms;
    return (p & perms::sticky_bit) != perms::none && (p & perms::others_write) != perms::none;
}

}  // namespace

// The same place for every run of a logger, whoever runs it and whatever its
// environment says: on the virtual bus the bus folder itself (the "device" every
// run of its loggers sees, and apart from other buses whose loggers share serial
// numbers), else the system's folder for device locks.
std::string UpdateLockFolder(bool, std::string* why) {
    const std::string bus = platform::VirtualBusFolder();
    if (!bus.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(bus, ec)) return bus;
        if (why) *why = bus + ": not a folder";
        return {};
    }
    for (const char* folder : {"/run/lock", "/var/lock", "/tmp"})
        if (SharedLockPlace(folder)) return folder;
    if (why) *why = "no folder for device locks (/run/lock, /var/lock or /tmp, open to all with the sticky bit)";
    return {};
}
#else
// Windows: the profile's own folder, as before; one person's runs meet there.
std::string UpdateLockFolder(bool create, std::string* why) {
    std::string runtimeWhy;
    std::string folder = PrivateRuntimeFolder(create, &runtimeWhy);
    if (!folder.empty()) return folder;
    // No other user can make a folder below the user's home first.
    const std::string state = platform::UserStateFolder();
    std::string stateWhy = "no state folder (neither XDG_STATE_HOME nor HOME is set)";
    if (!state.empty()) {
        if (create ? platform::EnsurePrivateFolder(state, &stateWhy) : std::filesystem::is_directory(state))
            return state;
        if (!create) stateWhy = state + ": not there";
    }
    if (why) *why = runtimeWhy + "; " + stateWhy;
    return {};
}
#endif

UpdateLock::Result UpdateLock::Acquire(const std::string& key, std::string& holder) {
    Release();
    std::string why;
    const std::string folder = UpdateLockFolder(true, &why);
    if (folder.empty()) {
        holder = why;
        return Result::Unavailable;
    }
    const std::string path = folder + "/" + kPrefix + Sanitised(key) + kSuffix;
    const std::string me = platform::ProgramName() + " (pid " + std::to_string(platform::ProcessId()) + ")\n";
    switch (lock_.Acquire(path, me, holder)) {
    case platform::FileLock::Result::Taken: {
#ifndef _WIN32
        std::error_code ec;
        // Another user's run must be able to read whose lock it meets.
        std::filesystem::permissions(path,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::replace, ec);
#endif
        return Result::Taken;
    }
    case platform::FileLock::Result::Unavailable: {
        // Another user's lock file cannot be opened for writing: held, it is named
        // like any other; left behind by a run that died, it is in the way.
        std::string text;
        if (platform::FileLock::Held(path, text)) {
            holder = Trimmed(text);
            if (holder.empty()) holder = "another program";
            return Result::Held;
        }
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
            holder += " (no run holds it: remove it, with sudo if it is another user's, then start again)";
        return Result::Unavailable;
    }
    case platform::FileLock::Result::Held: break;
    }
    holder = Trimmed(holder);
    // The holder may not have written its name yet.
    if (holder.empty()) holder = "another program";
    return Result::Held;
}

void UpdateLock::Release() { lock_.Release(); }

bool UpdateLockHeld(const std::string& key, std::string& holder) {
    const std::string folder = UpdateLockFolder(false, nullptr);
    if (folder.empty()) return false;
    std::string text;
    if (!platform::FileLock::Held(folder + "/" + kPrefix + Sanitised(key) + kSuffix, text)) return false;
    holder = Trimmed(text);
    if (holder.empty()) holder = "another program";
    return true;
}

std::vector<RunningUpdate> RunningUpdates() {
    std::vector<RunningUpdate> running;
    const std::string folder = UpdateLockFolder(false, nullptr);
    if (folder.empty()) return running;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0 || name.size() <= std::string(kSuffix).size() ||
            name.compare(name.size() - std::string(kSuffix).size(), std::string::npos, kSuffix) != 0)
            continue;
        std::string text;
        if (!platform::FileLock::Held(entry.path().string(), text)) continue;
        RunningUpdate r;
        r.holder = Trimmed(text);
        if (r.holder.empty()) r.holder = "another program";
        r.pid = PidIn(r.holder);
        running.push_back(r);
    }
    return running;
}

}  // namespace nimbra::core
