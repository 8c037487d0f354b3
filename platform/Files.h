// File services with OS-specific guarantees: reading only regular files without
// letting the file block the open, and replacing a file atomically through a
// temporary that nobody else can have prepared. Files_posix.cpp: open(O_NONBLOCK) +
// fstat, open(O_CREAT|O_EXCL|O_NOFOLLOW) + rename. Files_win32.cpp: CreateFileW +
// GetFileType, CREATE_NEW + MoveFileExW(MOVEFILE_REPLACE_EXISTING).
// Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra::platform {

// Why a file did not open for reading.
enum class OpenFailure {
    None,
    NotFound,    // no such file (or folder on the way)
    Other,       // no permission, too many open files, ...; `errorText` says which
    NotRegular,  // it opened (or exists) but is a folder, a FIFO, a device, a socket
    Unreadable,  // it opened but could not be examined
};

// A regular file open for reading. The open never blocks (a FIFO with no writer
// cannot hold it) and the type is checked on what was opened, not on the name.
class InputFile {
public:
    InputFile() = default;
    ~InputFile() { Close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // OpenFailure::None when open. Otherwise `ErrorText()` says why in English
    // (the OS's text, or "a folder", "a FIFO", "a character device", ... for
    // NotRegular).
    OpenFailure Open(const std::string& path);
    bool IsOpen() const { return native_ != -1; }
    // The size when opened.
    std::uint64_t Size() const { return size_; }
    // Up to n bytes; 0 at the end, -1 on a read error (ErrorText() set).
    long long Read(void* buffer, std::size_t n);
    const std::string& ErrorText() const { return error_; }
    void Close();

private:
    std::intptr_t native_ = -1;
    std::uint64_t size_ = 0;
    std::string error_;
};

// Writes a new file that replaces `target` in one step when committed: readers see
// the old file or the whole new one, never a part, and whatever lies at the name (a
// planted link included) is replaced, never followed. Dropped without Commit, the
// temporary goes away.
class ReplacingFile {
public:
    enum class Access {
        Default,       // as a plain create makes it (POSIX: 0666 less the umask)
        ReadableByAll, // the owner writes, everyone reads (POSIX: 0644)
    };

    ReplacingFile() = default;
    ~ReplacingFile() { Discard(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary beside `target` (exclusively: a new name that did not
    // exist). False with ErrorText(); FolderRefused() then tells whether the folder
    // itself does not let this user create files (no permission, read-only medium)
    // rather than something about the name.
    bool Create(const std::string& target, Access access = Access::Default);
    bool FolderRefused() const { return refused_; }
    // All n bytes; false with ErrorText().
    bool Write(const void* data, std::size_t n);
    // Closes and renames over the target; false (temporary removed) with ErrorText().
    bool Commit();
    // Closes and removes the temporary, when there is one.
    void Discard();
    const std::string& ErrorText() const { return error_; }

private:
    std::intptr_t native_ = -1;
    std::string target_;
    std::string temp_;
    std::string error_;
    bool refused_ = false;
};

// `path` is a folder of this user closed to everyone else, made (with its missing
// parents, closed to others as well) when it is not there. An existing folder that
// is a link, another user's or open to others is refused; `why` (when given) then
// says so in English ("<path>: belongs to another user").
bool EnsurePrivateFolder(const std::string& path, std::string* why = nullptr);

// Removes the file at `path` (a link itself, never what it leads to). A file that is
// not there counts as removed. False with `why` ("<path>: <reason>").
bool RemoveFile(const std::string& path, std::string* why);

// Whether a new file could be made in `folder` now, asked without making one (a dry
// run writes nothing): false with `why` when the folder is missing, not a folder,
// or not writable for this user (a read-only medium included). Best effort: rights
// that only an attempt shows (Windows ACLs) are not seen.
bool FolderTakesNewFiles(const std::string& folder, std::string* why);

}  // namespace nimbra::platform
