// The simulator's side of the bus on POSIX: Unix stream sockets on descriptors.
// The product reaches the same entries through platform/LocalStream.h; these are
// for the simulator and for Linux tests that stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/un.h>

namespace nimbra::bus {

// Fills `out` with the Unix socket address of `path`; false (errno ENAMETOOLONG)
// when the path and its terminating NUL do not fit.
bool UnixAddress(const std::string& path, sockaddr_un& out);

// Connects a Unix stream socket to `path`; -1 on failure (errno kept).
int ConnectUnix(const std::string& path);

// Full read/write on a stream socket with a deadline measured in milliseconds
// from the call; false on error, hang-up or time-out.
bool WriteAll(int fd, const void* data, std::size_t n, int timeoutMs);
bool ReadAll(int fd, void* data, std::size_t n, int timeoutMs);

// The serving side (non-blocking, close-on-exec). A Unix listener at `path`, replacing
// what was there; -1 on failure (errno kept).
int ListenUnix(const std::string& path);
// A TCP listener on 127.0.0.1 only (never another interface), on a port the system
// picks; *port receives it. -1 on failure (errno kept).
int ListenLoopback(std::uint16_t* port);
// Accepts one client of either listener, with TCP_NODELAY: answers are small and
// sent in one piece, and a client's second small write must not wait for the
// delayed acknowledgement of its first. -1 when there is none.
int AcceptClient(int listenFd);
// Writes `text` to `path` through a temporary file and a rename, so that a reader
// sees no file or the whole of it.
bool WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace nimbra::bus
