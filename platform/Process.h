// Process and lock services of the program: the whole-update lock file, who holds
// a port, and how a port's open would fail. Process_posix.cpp: flock, /proc,
// /proc/locks. Process_win32.cpp: LockFileEx, and what the OS can tell of holders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::platform {

// This program's name ("nimbra-update") and process id.
std::string ProgramName();
long ProcessId();

// A lock held through an open file: a process that dies frees it. The file holds
// the holder's text so that whoever meets the lock can name the holder.
class FileLock {
public:
    enum class Result { Taken, Held, Unavailable };

    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens (creates, not following a link) and locks `path`, then writes `owner`
    // into it. Held: `text` receives the holder's text (empty when the holder has not
    // written it yet). Unavailable: `text` says why ("<path>: <reason>").
    Result Acquire(const std::string& path, const std::string& owner, std::string& text);
    // Lets go. POSIX removes the file first, while it is still locked: whoever opened
    // it meanwhile finds, once it has the lock, that the name no longer leads to its
    // file, and starts again (Acquire checks that). Windows empties it and keeps it.
    void Release();
    bool Taken() const { return native_ != -1; }

    // Whether a process holds the lock at `path` now; true with `text` the holder's
    // text. POSIX reads the kernel's lock table and does not touch the lock; Windows
    // tries the lock and lets go at once.
    static bool Held(const std::string& path, std::string& text);

private:
    std::intptr_t native_ = -1;
    std::string path_;
};

// The processes that hold the device `path` open or locked ("1234 (minicom)"), best
// effort; never this process.
std::vector<std::string> ProcessesHolding(const std::string& path);

#ifndef _WIN32
// The other processes of this user that have the tty `path` open without locking
// it ("1234 (cat)": a serial terminal, a `cat` left running), found through
// /proc/*/fd as fuser finds them. Such a reader takes the boot loader's answers
// off the line, so the port counts as held. Never this process, nor the one that
// holds a pseudo-terminal's master side (the far end of the line, not a reader of it),
// nor another program built on the flash library (it locks the port; a brief test-open
// of its own is no reader).
std::vector<std::string> OtherOpeners(const std::string& path);
#endif

// How an exclusive open of the port device at `path` fares now (the lock is let go
// at once).
struct PortProbe {
    // Absent: no device at that name now (a bridge that Windows still lists in the
    // registry but that is unplugged, a bus link whose tty has gone).
    enum Kind { Free, Absent, Permission, HeldElsewhere, Other } kind = Free;
    int error = 0;              // the OS's error number, for a front end's own text
    std::string errorText;      // the OS's text of it, in English
    std::string userErrorText;  // the same in the user's language where the OS has it
    std::string group;          // Permission: the group that may open it, when known
};
PortProbe ProbePort(const std::string& path);

// A key for a lock per device: the device behind `path` with links resolved and
// without the OS's device prefix ("pts-5", "ttyUSB0", "COM3"), so that two names
// of one device share it; `fallback` when it cannot be resolved.
std::string DeviceKey(const std::string& path, const std::string& fallback);

}  // namespace nimbra::platform
