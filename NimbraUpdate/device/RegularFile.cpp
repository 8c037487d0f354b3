#include "RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

RegularFileResult Refuse(std::string reason) {
    RegularFileResult r;
    r.status = RegularFileRead::Refused;
    r.reason = std::move(reason);
    return r;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

RegularFileResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
    bytes.clear();
    // Non-blocking, so that a FIFO with no writer cannot hold the open; the type
    // is then checked on what was actually opened, not on the name.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        RegularFileResult r;
        r.error = errno;
        r.reason = std::strerror(r.error);
        if (r.error == EISDIR) return Refuse("not a regular file: a folder");
        return r;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Refuse(std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Refuse(std::string("not a regular file: ") + KindOf(st.st_mode));
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
        return Refuse("too large: " + std::to_string(st.st_size) + " bytes, at most " + std::to_string(maxBytes));
    }

    // Read until the end, but never more than the cap: a file that grows while
    // it is read is refused like one that was too large to begin with.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > maxBytes) return Refuse("grew beyond " + std::to_string(maxBytes) + " bytes while read");
            data.resize(std::min(maxBytes + 1, data.size() * 2 + 1));
        }
        const ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return Refuse(std::string("read error: ") + std::strerror(errno));
    }
    data.resize(got);
    bytes = std::move(data);
    RegularFileResult r;
    r.status = RegularFileRead::Ok;
    return r;
}

}  // namespace nimbra
