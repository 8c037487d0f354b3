// Reading a data file beside the program without letting the file decide how
// long that takes: only a regular file is read (a FIFO, a device or a folder of
// that name is refused without blocking in open), and only up to a size cap.
#pragma once

#include <cstddef>
#include <string>

namespace nimbra::device {

enum class RegularFileRead {
    Ok,          // `bytes` holds the whole file
    CannotOpen,  // open failed (no such file, no permission, ...); `missing` when there is no such file
    Refused,     // it opened but is no file to read; `reason` says why in English
};

struct RegularFileResult {
    RegularFileRead status = RegularFileRead::CannotOpen;
    bool missing = false;
    std::string reason;
};

// Reads `path` whole into `bytes` when it is a regular file of at most `maxBytes`.
// `bytes` is left empty unless the result is Ok.
RegularFileResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& bytes);

}  // namespace nimbra::device
