/*
 * Reads a file whole through platform::InputFile. Open failures map to CannotOpen, with `missing`
 * for NotFound, or to Refused. A file is refused when its reported size exceeds the cap, and again
 * if reading runs past the cap.
 */
#include "device/RegularFile.h"

#include <algorithm>

#include "platform/Files.h"

namespace nimbra::device {

namespace {

RegularFileResult Refuse(std::string reason) {
    RegularFileResult r;
    r.status = RegularFileRead::Refused;
    r.reason = std::move(reason);
    return r;
}

}  // namespace

RegularFileResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
    bytes.clear();
    platform::InputFile file;
    const platform::OpenFailure failure = file.Open(path);
    switch (failure) {
    case platform::OpenFailure::None: break;
    case platform::OpenFailure::NotFound:
    case platform::OpenFailure::Other: {
        RegularFileResult r;
        // NotFound and Other both keep the default CannotOpen status and differ only in `missing`.
        r.missing = failure == platform::OpenFailure::NotFound;
        r.reason = file.ErrorText();
        return r;
    }
    case platform::OpenFailure::NotRegular: return Refuse("not a regular file: " + file.ErrorText());
    case platform::OpenFailure::Unreadable: return Refuse("cannot be examined: " + file.ErrorText());
    }
    if (file.Size() > maxBytes) {
        return Refuse("too large: " + std::to_string(file.Size()) + " bytes, at most " + std::to_string(maxBytes));
    }

    // Read until the end, but never more than the cap: a file that grows while
    // it is read is refused like one that was too large to begin with.
    std::string data(static_cast<std::size_t>(file.Size()) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > maxBytes) return Refuse("grew beyond " + std::to_string(maxBytes) + " bytes while read");
            // Growth stops at maxBytes + 1. Example with cap 100 and size 10: 11, 23, 47, 95, 101.
            // A 101st byte fills the buffer, which is then refused.
            data.resize(std::min(maxBytes + 1, data.size() * 2 + 1));
        }
        const long long n = file.Read(data.data() + got, data.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A negative count is a read error.
        if (n == 0) break;
        return Refuse("read error: " + file.ErrorText());
    }
    data.resize(got);
    bytes = std::move(data);
    RegularFileResult r;
    r.status = RegularFileRead::Ok;
    return r;
}

}  // namespace nimbra::device
