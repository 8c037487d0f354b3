// Intel HEX to flat image. The file is read once in chunks and each line is parsed
// in place; the image (2 MiB) is the only large allocation.
#include "flashlib/FlashCore.h"
#include "flashlib/RunLog.h"

#include "platform/ProgramFolder.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

namespace nimbra::flash {
namespace {

// Digit values 0..15; kNotHex for every other character.
constexpr unsigned kNotHex = 0x10;
struct HexTable {
    std::uint8_t v[256];
    constexpr HexTable() : v{} {
        for (int i = 0; i < 256; ++i) v[i] = kNotHex;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::uint8_t>(i);
        for (int i = 0; i < 6; ++i) {
            v['a' + i] = static_cast<std::uint8_t>(10 + i);
            v['A' + i] = static_cast<std::uint8_t>(10 + i);
        }
    }
};
constexpr HexTable kHex;

inline unsigned Nibble(char c) { return kHex.v[static_cast<unsigned char>(c)]; }
// Count, address, type, 255 data bytes and the checksum.
constexpr std::size_t kMaxRecordBytes = 260;

}  // namespace

FileKind GetFirmwareFileKind(const std::string& path) {
    if (path.size() < 3) return kFileUnknown;
    std::string tail = path.substr(path.size() - 3);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == "hex") return kFileHex;
    if (tail == "bin") return kFileImage;
    return kFileUnknown;
}

std::string ImagePathFor(const std::string& hexPath) {
    return hexPath.substr(0, hexPath.size() - std::min<std::size_t>(3, hexPath.size())) + "bin";
}

void HexImage::Store(std::size_t address, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const std::size_t i = address / kChunk, offset = address % kChunk;
        const std::size_t n = std::min(count, kChunk - offset);
        if (!chunks_[i]) {
            chunks_[i].reset(new std::uint8_t[kChunk]);
            std::memset(chunks_[i].get(), 0xFF, kChunk);
        }
        std::memcpy(chunks_[i].get() + offset, data, n);
        address += n;
        data += n;
        count -= n;
    }
}

int HexImage::Fail(int code, std::string detail) {
    detail_ = std::move(detail);
    return code;
}

int HexImage::Line(const char* t, std::size_t len) {
    // Line ends of any convention, and trailing blanks, are not part of the record.
    while (len > 0 && (t[len - 1] == '\r' || t[len - 1] == ' ' || t[len - 1] == '\t')) --len;
    if (len == 0) return 0;
    // A start code lost to a one-byte corruption (';', a blank before it, a stray
    // byte-order mark) must not drop the record's data unseen.
    if (t[0] != ':') return Fail(kHexMalformed, "does not begin with ':', the start code of a record");
    if (len > kHexMaxLine) return Fail(kHexLineTooLong, "longer than " + std::to_string(kHexMaxLine) + " characters");

    // One pass decodes the digit pairs, sums them and notes any character that is
    // not a hex digit: a record holding one is not trusted at all.
    std::uint8_t bytes[kMaxRecordBytes];
    const std::size_t pairs = (len - 1) / 2;
    unsigned sum = 0;
    unsigned bad = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        const unsigned hi = Nibble(t[1 + 2 * k]), lo = Nibble(t[2 + 2 * k]);
        bad |= hi | lo;
        const unsigned v = ((hi << 4) | lo) & 0xFF;
        sum += v;
        if (k < kMaxRecordBytes) bytes[k] = static_cast<std::uint8_t>(v);
    }
    if ((len - 1) % 2 != 0) {  // a last single character forms a group of its own
        const unsigned last = Nibble(t[len - 1]);
        bad |= last;
        sum += last & 0xF;
    }
    if (bad & kNotHex) return Fail(kHexMalformed, "a character that is not a hex digit");
    if ((sum & 0xFF) != 0) return Fail(kHexBadChecksum, "bad checksum");

    if (len < 11) return Fail(kHexMalformed, "too short for a record");
    const unsigned count = bytes[0];
    const unsigned type = bytes[3];
    // The record's line holds exactly what its byte count says: more data than the
    // count would be dropped unseen, less would be read from beyond the record.
    const std::size_t wanted = 11 + 2 * static_cast<std::size_t>(count);
    const bool fits = len >= wanted;
    char text[128];
    const auto countError = [&](int code, const char* record, unsigned expected) {
        std::snprintf(text, sizeof text, "%s record with byte count %u (%u expected)", record, count, expected);
        return Fail(code, text);
    };
    const auto beyondLine = [&] {
        std::snprintf(text, sizeof text, "byte count %u runs past the end of the line", count);
        return Fail(kHexMalformed, text);
    };
    if (fits && len != wanted) {
        std::snprintf(text, sizeof text, "the record holds %zu data bytes, its byte count says %u", (len - 11) / 2,
                      count);
        return Fail(kHexMalformed, text);
    }
    switch (type) {
    case 0x00: {
        if (!fits) return beyondLine();
        const std::uint64_t address = static_cast<std::uint64_t>(bytes[1] * 256u + bytes[2]) + base_;
        if (address + count > kImageSpace) {
            std::snprintf(text, sizeof text, "data at 0x%llX lies outside the 2 MiB image",
                          static_cast<unsigned long long>(std::max<std::uint64_t>(address, kImageSpace)));
            return Fail(kHexOutsideImage, text);
        }
        if (count == 0) return 0;  // writes nothing, so it moves no end
        if (address + count > limit_) {
            std::snprintf(text, sizeof text, "data at 0x%llX lies beyond the %zu KiB flash",
                          static_cast<unsigned long long>(std::max<std::uint64_t>(address, limit_)), limit_ / 1024);
            return Fail(kHexBeyondFlash, text);
        }
        Store(static_cast<std::size_t>(address), bytes + 4, count);
        // The image ends behind the highest byte written, whatever the records' order.
        high_ = std::max(high_, static_cast<std::size_t>(address + count));
        anyData_ = true;
        return 0;
    }
    case 0x01:
        if (!fits) return beyondLine();
        sawEof_ = true;
        return 0;  // reading goes on: records after it still count
    case 0x02:
        if (count != 2) return countError(kHexSegmentCount, "extended segment address", 2);
        if (!fits) return beyondLine();
        base_ = ((bytes[4] << 8) | bytes[5]) * 16u;
        return 0;
    case 0x03:
        if (count != 4) return countError(kHexStartSegmentCount, "start segment address", 4);
        return fits ? 0 : beyondLine();
    case 0x04:
        if (count != 2) return countError(kHexLinearCount, "extended linear address", 2);
        if (!fits) return beyondLine();
        base_ = static_cast<std::uint32_t>((bytes[4] << 8) | bytes[5]) << 16;
        return 0;
    case 0x05:
        if (count != 4) return countError(kHexStartLinearCount, "start linear address", 4);
        return fits ? 0 : beyondLine();
    default:
        std::snprintf(text, sizeof text, "unknown record type %02X", type);
        return Fail(kHexUnknownType, text);
    }
}

int HexImage::Finish() const {
    // A file without a single data byte would become an empty image, and the update
    // would erase the target and report success: refuse it.
    if (!anyData_) return kHexNoData;
    // A file cut at a line boundary reads as a valid, shorter one: only the missing
    // end-of-file record tells.
    if (!sawEof_) return kHexNoEof;
    return static_cast<int>(high_);
}

std::string BaseName(const std::string& path) { return platform::FileNameOf(path); }

bool OpenRegularFile(const std::string& path, platform::InputFile* file, std::string* reason) {
    const std::string name = BaseName(path);
    switch (file->Open(path)) {
    case platform::OpenFailure::None: return true;
    case platform::OpenFailure::NotFound:
    case platform::OpenFailure::Other: *reason = name + " cannot be opened: " + file->ErrorText(); break;
    case platform::OpenFailure::Unreadable: *reason = name + " cannot be read: " + file->ErrorText(); break;
    case platform::OpenFailure::NotRegular: *reason = name + " is not a regular file"; break;
    }
    return false;
}

namespace {

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.size();
    while (slash > 0 && !platform::IsPathSeparator(path[slash - 1])) --slash;
    if (slash == 0) return ".";
    return slash == 1 ? path.substr(0, 1) : path.substr(0, slash - 1);
}

// A short name for the HEX file's place: FNV-1a of its absolute path.
std::string PathKey(const std::string& hexPath) {
    std::error_code ec;
    const std::string full = std::filesystem::absolute(hexPath, ec).lexically_normal().generic_string();
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : ec ? hexPath : full) h = (h ^ c) * 0x100000001b3ull;
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(h));
    return key;
}

// The image's first `length` bytes as `path`, replaced whole or not at all.
// `refused` (when given) tells whether the folder did not let this user create it.
bool WriteImage(const HexImage& hex, std::size_t length, const std::string& path, std::string* error, bool* refused) {
    platform::ReplacingFile out;
    if (!out.Create(path, platform::ReplacingFile::Access::ReadableByAll)) {
        *error = out.ErrorText();
        if (refused) *refused = out.FolderRefused();
        return false;
    }
    static const std::vector<std::uint8_t> blank(HexImage::kChunk, 0xFF);
    bool ok = true;
    for (std::size_t i = 0; ok && i * HexImage::kChunk < length; ++i) {
        const std::uint8_t* data = hex.Chunk(i);
        ok = out.Write(data ? data : blank.data(), std::min(HexImage::kChunk, length - i * HexImage::kChunk));
    }
    if (!ok || !out.Commit()) {
        *error = out.ErrorText();
        return false;
    }
    return true;
}

// Streams the file line by line; a line is held only up to the cap, so memory stays
// bounded whatever the file holds.
int ConvertOpen(platform::InputFile& in, const std::string& hexPath, std::size_t flashLimit, std::string* reason,
                std::string* imagePath, bool writeImage) {
    const std::string name = BaseName(hexPath);
    HexImage hex(flashLimit);
    std::string carry;
    std::vector<char> chunk(64 * 1024);
    std::size_t total = 0;
    long lineNo = 0;
    int error = 0;
    const auto feed = [&](const char* p, std::size_t n) {
        // A UTF-8 byte-order mark that an editor put at the very start is no part of
        // the first record; anywhere else it is a damaged line.
        if (++lineNo == 1 && n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
            p += 3;
            n -= 3;
        }
        return hex.Line(p, n);
    };
    for (;;) {
        const long long got = in.Read(chunk.data(), chunk.size());
        if (got < 0) {
            *reason = name + " cannot be read: " + in.ErrorText();
            return kHexUnreadable;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        if (total > kHexMaxFile) {
            *reason = name + " is larger than " + std::to_string(kHexMaxFile >> 20) + " MiB";
            return kHexFileTooLarge;
        }
        const char* p = chunk.data();
        const char* end = p + got;
        while (error == 0) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const std::size_t piece = static_cast<std::size_t>((nl ? nl : end) - p);
            // One character of slack for a CR before the line feed.
            if (carry.size() + piece > kHexMaxLine + 1) {
                *reason = name + " line " + std::to_string(lineNo + 1) + ": longer than " +
                          std::to_string(kHexMaxLine) + " characters";
                return kHexLineTooLong;
            }
            if (!nl) {
                carry.append(p, end);
                break;
            }
            if (carry.empty()) {
                error = feed(p, piece);
            } else {
                carry.append(p, nl);
                error = feed(carry.data(), carry.size());
                carry.clear();
            }
            p = nl + 1;
        }
        if (error != 0) break;
    }
    if (error == 0 && !carry.empty()) error = feed(carry.data(), carry.size());
    if (error != 0) {
        *reason = name + " line " + std::to_string(lineNo) + ": " + hex.Detail();
        return error;
    }
    const int endPosition = hex.Finish();
    if (endPosition == kHexNoData) {
        *reason = name + ": no data";
        return endPosition;
    }
    if (endPosition == kHexNoEof) {
        *reason = name + ": no end-of-file record (the file may be cut short)";
        return endPosition;
    }

    const std::size_t length = (static_cast<std::size_t>(endPosition) + kBlockSize - 1) / kBlockSize * kBlockSize;
    const std::string beside = ImagePathFor(hexPath);
    // A folder that does not let this user write (an administrator's, a read-only
    // medium) or the package manager's does not fail the update: the image goes to
    // the user's cache instead, under a folder of its own per HEX file, so that
    // runs from two folders never share one image.
    std::string writeError;
    bool refused = SystemFolder(FolderOf(beside));
    if (!writeImage && !refused) {
        // The dry run's look at the place: a new file beside the HEX file, renamed
        // over whatever has the name, which a folder does not allow.
        std::error_code ec;
        if (std::filesystem::is_directory(platform::PathFromUtf8(beside), ec)) {
            *reason = beside + " cannot be written: a folder stands at its name";
            return kHexImageNotWritten;
        }
        std::string why;
        if (platform::FolderTakesNewFiles(FolderOf(beside), &why)) {
            *imagePath = beside;
            return endPosition;
        }
        refused = true;
        writeError = why;
    }
    if (writeImage && !refused && WriteImage(hex, length, beside, &writeError, &refused)) {
        *imagePath = beside;
        return endPosition;
    }
    if (!refused) {
        *reason = beside + " cannot be written: " + writeError;
        return kHexImageNotWritten;
    }
    std::string cacheError;
    const std::string cache = platform::UserCacheFolder(&cacheError);
    cacheError = "no cache folder (" + cacheError + ")";
    const std::string folder = cache.empty() ? std::string() : platform::InFolder(cache, PathKey(hexPath));
    const std::string inCache = platform::InFolder(folder, BaseName(beside));
    if (!folder.empty() && !writeImage) {
        // Made when the update needs it; here only where it would lie.
        *imagePath = inCache;
        return endPosition;
    }
    if (!folder.empty()) {
        if (!platform::EnsurePrivateFolder(folder)) cacheError = folder + " cannot be made or is not private";
        else if (WriteImage(hex, length, inCache, &cacheError, nullptr)) {
            *imagePath = inCache;
            return endPosition;
        } else cacheError = inCache + ": " + cacheError;
    }
    *reason = FolderOf(beside) + (writeError.empty() ? " is a system folder" : " cannot be written (" + writeError + ")") +
              ", and the image cannot go to the cache either: " + cacheError;
    return kHexImageNotWritten;
}

}  // namespace

namespace {

int Convert(const std::string& hexPath, std::size_t flashLimit, std::string* reason, std::string* imagePath,
            bool writeImage) {
    std::string ignored, ignoredPath;
    if (!reason) reason = &ignored;
    if (!imagePath) imagePath = &ignoredPath;
    reason->clear();
    imagePath->clear();
    const std::string name = BaseName(hexPath);
    platform::InputFile in;
    if (!OpenRegularFile(hexPath, &in, reason)) return kHexUnreadable;
    int result = kHexUnreadable;
    if (in.Size() > kHexMaxFile) {
        *reason = name + " is larger than " + std::to_string(kHexMaxFile >> 20) + " MiB";
        result = kHexFileTooLarge;
    } else {
        try {
            result = ConvertOpen(in, hexPath, std::min(flashLimit, kImageSpace), reason, imagePath, writeImage);
        } catch (const std::bad_alloc&) {
            *reason = name + ": out of memory";
            result = kHexImageNotWritten;
        }
    }
    return result;
}

}  // namespace

int ConvertIntelHex(const std::string& hexPath, std::size_t flashLimit, std::string* reason, std::string* imagePath) {
    return Convert(hexPath, flashLimit, reason, imagePath, true);
}

int CheckIntelHex(const std::string& hexPath, std::size_t flashLimit, std::string* reason, std::string* imagePath) {
    return Convert(hexPath, flashLimit, reason, imagePath, false);
}

}  // namespace nimbra::flash
