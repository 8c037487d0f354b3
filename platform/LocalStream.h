// A byte stream to an entry of the virtual bus (a bridge's GPIO latch, a logger's
// command link), with deadlines. LocalStream_posix.cpp: a Unix stream socket at the
// entry's path. LocalStream_win32.cpp: a TCP connection to 127.0.0.1 at the port
// the entry names (Wine has no AF_UNIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra::platform {

class LocalStream {
public:
    LocalStream() = default;
    ~LocalStream() { Close(); }
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    LocalStream(LocalStream&& other) noexcept;
    LocalStream& operator=(LocalStream&& other) noexcept;

    // Connects to the bus entry at `entryPath`, giving up after `timeoutMs` (a peer
    // whose backlog is full would hold a plain connect for ever); false when nobody
    // listens there in time or the name is too long for the OS. A connected stream
    // is closed first.
    bool Connect(const std::string& entryPath, int timeoutMs);
    bool IsOpen() const { return native_ != kNone; }

    // All n bytes within `timeoutMs` from the call; false on error, hang-up or
    // time-out (then an unknown part went through).
    bool WriteAll(const void* data, std::size_t n, int timeoutMs);
    bool ReadAll(void* data, std::size_t n, int timeoutMs);

    void Close();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t native_ = kNone;
};

}  // namespace nimbra::platform
