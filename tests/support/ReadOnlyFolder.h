// A folder that this process cannot write, as a firmware folder of an
// administrator or on a read-only medium is to the person who runs the update.
// For an ordinary user its mode is taken down to 0555. Root writes whatever the
// mode says, so for root it becomes a read-only bind mount of itself (unmounted
// again at the end). POSIX only.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::testsupport {

class ReadOnlyFolder {
public:
    // `path` exists and holds what it is to hold already.
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(path_.c_str(), 0555) == 0;
            if (!ok_) why_ = std::strerror(errno);
            return;
        }
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            why_ = std::string("read-only remount: ") + std::strerror(errno);
            return;
        }
        ok_ = true;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        else ::chmod(path_.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // False when the folder could not be made read-only; why() says why (root
    // without the right to mount).
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace nimbra::testsupport
