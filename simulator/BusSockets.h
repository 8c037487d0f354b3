// The simulator's side of the bus on POSIX: Unix stream sockets on descriptors.
// The product reaches the same entries through platform/LocalStream.h; these are
// for the simulator and for Linux tests that stand in for it.
#pragma once

#include <cstddef>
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

}  // namespace nimbra::bus
