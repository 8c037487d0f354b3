// One update per logger at a time. The port's own lock is free during the pauses
// between the stages and during the standby check, so a second run started then
// would find the port free and rewrite the flash under the first. The whole-update
// lock spans the run: a file held with a file lock (a process that dies frees it)
// and holding the holder's name and pid, in one place for every user of the logger.
//
// A run never goes on without it: when no lock can be made there, the run is
// refused with the reason. The lock is named after the logger,
// not after its port's reusable device name, and its file goes when the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace nimbra::core {

class UpdateLock {
public:
    enum class Result { Taken, Held, Unavailable };

    UpdateLock() = default;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock() { Release(); }

    // Takes the lock named `key` (UpdateLockKey; letters, digits, '-', '.', '_' are
    // kept, anything else becomes '_') in UpdateLockFolder(). Held: `holder` names the
    // run that has it ("nimbra-update (pid 1234)"). Unavailable: no folder for the
    // locks or no lock file could be made (another user's left behind by a run
    // that died); `holder` says why.
    Result Acquire(const std::string& key, std::string& holder);
    // Lets go; the lock file goes with it.
    void Release();
    bool Taken() const { return lock_.Taken(); }

private:
    platform::FileLock lock_;
};

// Where the update locks lie: one place that every run of a logger finds, whoever
// runs it and whatever its environment says (XDG_RUNTIME_DIR, sudo). POSIX: on the
// virtual bus the bus folder (the device its runs share), else the system's folder
// for device locks (/run/lock, else /var/lock or /tmp: open to all, with the sticky
// bit); lock files there are readable by all, so that another user's run can name
// the holder. Windows: the private runtime folder (%LOCALAPPDATA%), else the state
// folder. Empty with `why` when none can be used. With `create` a missing folder is
// made (Windows).
std::string UpdateLockFolder(bool create, std::string* why);

// The lock key of the tty `ttyPath`: its device with the links resolved, "/dev/"
// left off ("pts-5", "ttyUSB0"), so that two names of one device share a lock;
// `fallback` when the path cannot be resolved.
std::string UpdateLockKey(const std::string& ttyPath, const std::string& fallback);

// The lock key of the logger on COM port `com`: "logger-<serial>" by the serial
// number its command link reports, so that another logger given the same device
// name later is not taken for it. Without a serial number (0): its bridge's USB
// path on real hardware ("usb-1-1.2"), else its device (UpdateLockKey).
std::string LoggerLockKey(std::uint32_t serial, int com);

// Whether another run holds the lock named `key` now (taking nothing): true with
// `holder` naming it.
bool UpdateLockHeld(const std::string& key, std::string& holder);

// The other runs holding an update lock now: their text ("nimbra-update (pid 1234)")
// and process id (0 when the text names none).
struct RunningUpdate {
    std::string holder;
    long pid = 0;
};
std::vector<RunningUpdate> RunningUpdates();

}  // namespace nimbra::core
