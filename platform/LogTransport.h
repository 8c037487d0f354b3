// The log records' way to the viewer, and the user's private runtime folder that
// the sender, the viewer and the update lock rely on.
// LogTransport_posix.cpp: a Unix datagram socket "Skelmor" in the runtime folder.
// LogTransport_win32.cpp: the mailslot \\.\mailslot\Skelmor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra::platform {

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/nimbra-<uid> (POSIX); where
// it lies, whether it may be used is PrivateRuntimeFolder's question.
std::string RuntimeFolder();

// RuntimeFolder() when it is a folder (not a link) of this user that nobody else may
// write to, else empty with `why` ("<folder>: <reason>"). With `create` a missing
// folder is made first, closed to others. A folder another user made first would
// let that user read the records, stand in for the viewer or hold the lock.
std::string PrivateRuntimeFolder(bool create, std::string* why = nullptr);

// Where the viewer receives: the socket path, or the mailslot name.
std::string LogEndpointName();

// Sends one record to the viewer. Nothing is kept open between records; a viewer
// that falls behind holds the sender up for at most about 50 ms, one that does not
// read loses records. Sends only through a private runtime folder. True when the
// whole record went out.
bool SendLogRecord(const void* record, std::size_t size);

// The viewer's end. Only one receiver per user: Open replaces an endpoint left
// behind by a viewer that was killed.
class LogReceiver {
public:
    LogReceiver() = default;
    ~LogReceiver() { Close(); }
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;

    // Makes the private runtime folder when needed and opens the endpoint; false
    // with `why` in English.
    bool Open(std::string* why);
    // Waits at most `timeoutMs` for one record: its size (the whole datagram, which
    // may be larger than `capacity`: then only `capacity` bytes are kept), 0 when
    // none came, -1 when the endpoint failed (`why` set).
    long Receive(void* buffer, std::size_t capacity, int timeoutMs, std::string* why);
    // Closes and removes the endpoint.
    void Close();

private:
    std::intptr_t native_ = -1;
    std::string name_;
};

}  // namespace nimbra::platform
