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
    case platform::FileLock::Result::Taken: return Result::Taken;
    case platform::FileLock::Result::Unavailable: return Result::Unavailable;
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
