/*
 * Implements the file services with POSIX calls, each working on a descriptor kept in `native_`,
 * where -1 means none. InputFile opens without blocking, then judges the file by fstat on the
 * descriptor it got, so a name swapped between the two steps cannot pass a FIFO or device off as a
 * file. ReplacingFile runs Create, then any number of Write calls, then Commit or Discard. Create
 * makes a hidden temporary beside the target, and Commit renames it over the target. A non-empty
 * `temp_` marks a temporary on disk that Discard (also called by the destructor) still has to
 * remove.
 */
#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

// Labels the file types that fstat may report for something that is not a regular file; the label
// becomes ErrorText() for NotRegular.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

OpenFailure InputFile::Open(const std::string& path) {
    Close();
    error_.clear();
    // Non-blocking, so that a FIFO with no writer cannot hold the open; the type
    // is then checked on what was actually opened, not on the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // Most systems open a folder read-only without complaint; the fstat check below catches
        // those, and this branch covers the systems that refuse with EISDIR.
        if (e == EISDIR) {
            error_ = "a folder";
            return OpenFailure::NotRegular;
        }
        error_ = std::strerror(e);
        return e == ENOENT ? OpenFailure::NotFound : OpenFailure::Other;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_ = std::strerror(errno);
        ::close(fd);
        return OpenFailure::Unreadable;
    }
    // The negative-size test keeps the cast to an unsigned size below from wrapping.
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        error_ = KindOf(st.st_mode);
        ::close(fd);
        return OpenFailure::NotRegular;
    }
    native_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return OpenFailure::None;
}

long long InputFile::Read(void* buffer, std::size_t n) {
    if (native_ == -1) return -1;
    for (;;) {
        // A short count is normal, so callers loop until 0. EINTR is retried, so a signal never
        // shows as a read error.
        const ssize_t got = ::read(static_cast<int>(native_), buffer, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return -1;
    }
}

void InputFile::Close() {
    if (native_ == -1) return;
    ::close(static_cast<int>(native_));
    native_ = -1;
    // Zeroed so that Size() reads 0 on a closed file.
    size_ = 0;
}

bool ReplacingFile::Create(const std::string& target, Access access) {
    // Any earlier temporary is dropped, so calling Create twice leaves one temporary, not two.
    Discard();
    error_.clear();
    refused_ = false;
    // For "a/b/c.txt" the folder is "a/b" and the name "c.txt"; a bare "c.txt" uses folder ".".
    const auto slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Shared by every ReplacingFile in the process; being atomic, two threads never take the same
    // value, which together with the pid and clock keeps names apart.
    static std::atomic<unsigned> counter{0};
    // O_EXCL neither opens an existing file nor follows a symlink, so nobody can
    // have prepared the temporary.
    const mode_t mode = access == Access::ReadableByAll ? 0644 : 0666;
    // Only EEXIST (a name collision) is retried; any other error ends the loop, and errno still
    // holds it for the checks below.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%x.%x.%llx", static_cast<unsigned>(::getpid()), counter++,
                      static_cast<unsigned long long>(now));
        const std::string temp = folder + "/." + name + suffix;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // The umask does not decide a file meant for everyone to read.
            if (access == Access::ReadableByAll && ::fchmod(fd, 0644) != 0) {
                error_ = std::strerror(errno);
                ::close(fd);
                ::unlink(temp.c_str());
                return false;
            }
            native_ = fd;
            temp_ = temp;
            target_ = target;
            return true;
        }
        if (errno != EEXIST) break;
    }
    refused_ = errno == EACCES || errno == EPERM || errno == EROFS;
    error_ = std::strerror(errno);
    return false;
}

bool ReplacingFile::Write(const void* data, std::size_t n) {
    if (native_ == -1) {
        error_ = std::strerror(EBADF);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(static_cast<int>(native_), p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that moves 0 bytes is reported as EIO; otherwise the loop could spin for ever.
        if (w <= 0) {
            error_ = std::strerror(w < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool ReplacingFile::Commit() {
    if (native_ == -1) {
        error_ = std::strerror(EBADF);
        return false;
    }
    // Errors held back from earlier writes can show at close; the rename is then skipped, so the
    // target keeps its old contents.
    bool ok = ::close(static_cast<int>(native_)) == 0;
    if (!ok) error_ = std::strerror(errno);
    native_ = -1;
    if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = std::strerror(errno);
        ok = false;
    }
    // Clearing `temp_` afterwards stops Discard from unlinking anything. After a rename the
    // temporary's name is free again and could belong to a new file.
    if (!ok) ::unlink(temp_.c_str());
    temp_.clear();
    return ok;
}

// Safe to call again and again; the destructor relies on that.
void ReplacingFile::Discard() {
    if (native_ != -1) ::close(static_cast<int>(native_));
    native_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

bool EnsurePrivateFolder(const std::string& path, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = path + ": " + reason;
        return false;
    };
    // The parent loop starts searching at index 1 and assumes a leading '/'.
    if (path.empty() || path[0] != '/') return refuse("not an absolute path");
    // Parents as needed (private, as XDG asks); they may be the user's own existing
    // folders with any mode.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) continue;
        // EEXIST is accepted because another process may create the folder between stat and mkdir.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return refuse(part + ": " + std::strerror(errno));
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
    struct stat st {};
    // lstat, so that a link planted at the final name (mkdir gives EEXIST there) is seen as a link
    // and not followed.
    if (::lstat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse(S_ISLNK(st.st_mode) ? "a link, not a folder" : "not a folder");
    if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
    // Any group or other bit refuses. The umask only removes bits, so a folder just made with 0700
    // passes.
    if ((st.st_mode & 077) != 0) return refuse("others may use it");
    return true;
}

bool RemoveFile(const std::string& path, std::string* why) {
    // unlink removes a link itself. ENOENT counts as success, so removing twice is fine.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (why) *why = path + ": " + std::strerror(errno);
    return false;
}

bool FolderTakesNewFiles(const std::string& folder, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = folder + ": " + reason;
        return false;
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
    // The effective ids, as a create would use; a read-only mount says EROFS here.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refuse(std::strerror(errno));
    return true;
}

}  // namespace nimbra::platform
