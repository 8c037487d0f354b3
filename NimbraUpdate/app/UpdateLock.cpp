/*
 * Wraps a platform file lock as the whole-update lock. Acquire first releases any lock already
 * held. It builds the file name from the key in the private runtime folder and writes this
 * program's name and pid into the file. On Held it returns the holder's text with trailing line
 * ends removed.
 */
#include "UpdateLock.h"

#include <cctype>

#include "AppHelpers.h"

namespace nimbra {

std::string UpdateLockKey(const std::string& ttyPath, const std::string& fallback) {
    return platform::DeviceKey(ttyPath, fallback);
}

UpdateLock::Result UpdateLock::Acquire(const std::string& key, std::string& holder) {
    Release();
    std::string why;
    const std::string folder = PrivateRuntimeFolder(true, &why);
    if (folder.empty()) {
        holder = why;
        return Result::Unavailable;
    }
    std::string name = key;
    // Each character outside the kept set becomes '_', so the key "a/b c" names the file
    // nimbra-update-a_b_c.lock.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
    const std::string path = folder + "/nimbra-update-" + name + ".lock";
    const std::string me = platform::ProgramName() + " (pid " + std::to_string(platform::ProcessId()) + ")\n";
    switch (lock_.Acquire(path, me, holder)) {
    case platform::FileLock::Result::Taken: return Result::Taken;
    case platform::FileLock::Result::Unavailable: return Result::Unavailable;
    case platform::FileLock::Result::Held: break;
    }
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
    // The holder may not have written its name yet.
    if (holder.empty()) holder = "another program";
    return Result::Held;
}

void UpdateLock::Release() { lock_.Release(); }

}  // namespace nimbra
