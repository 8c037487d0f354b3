// One update per logger at a time. The port's own lock is free during the pauses
// between the stages and during the standby check, so a second run started then
// would find the port free and rewrite the flash under the first. The whole-update
// lock spans the run: a file in the user's private runtime folder, held with
// a file lock (a process that dies frees it) and holding the holder's name and pid.
#pragma once

#include <string>

#include "Process.h"

namespace nimbra {

class UpdateLock {
public:
    enum class Result { Taken, Held, Unavailable };

    UpdateLock() = default;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock() { Release(); }

    // Takes the lock named `key` (a logger's device name; letters, digits, '-', '.',
    // '_' are kept, anything else becomes '_'). Held: `holder` names the run that
    // has it ("nimbra-update (pid 1234)"). Unavailable: no private runtime folder
    // or no lock file could be made; `holder` says why.
    Result Acquire(const std::string& key, std::string& holder);
    void Release();
    bool Taken() const { return lock_.Taken(); }

private:
    platform::FileLock lock_;
};

// The lock key of the tty `ttyPath`: its device with the links resolved, "/dev/"
// left off ("pts-5", "ttyUSB0"), so that two names of one device share a lock;
// `fallback` when the path cannot be resolved.
std::string UpdateLockKey(const std::string& ttyPath, const std::string& fallback);

}  // namespace nimbra
