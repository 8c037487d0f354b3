/*
 * Holds the process-wide resource set, answers catalogue lookups from it, fills message fields
 * without printf, and builds and sends log records. A successful satellite load stores its handle
 * and resource set in two atomics that CurrentResources and ResourceLibraryModule read;
 * UseBuiltInResources clears both, and a null set means the program's own. LoadMessage scans the
 * catalogue in use, and LoadMessageOrOwn falls back to the built-in one. WriteLog first hands each
 * line to the calling thread's receiver, which LogScope installs and restores, and then, only when
 * DetectLogViewer found the viewer, encodes a fixed-size record of time, UTF-16 source and UTF-16
 * text and sends it.
 */
#include "common/AppHelpers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/Globals.h"
#include "platform/LogTransport.h"
#include "platform/ProgramFolder.h"
#include "platform/Satellite.h"
#include "platform/Text.h"
#include "res/Resources.h"

namespace nimbra {

namespace {
// nullptr stands for the program's own set, which CurrentResources returns in its place.
std::atomic<const res::Resources*> g_resources{nullptr};
std::atomic<void*> g_satellite{nullptr};  // the loaded satellite's handle
}  // namespace

std::string GetModuleFolder() { return platform::ProgramFolder(); }

std::string WithoutTrailingSeparator(std::string folder) {
    // Stops at a lone separator (size 1) and at a drive root such as "C:\\" (size 3, ':' second):
    // "C:\\Data\\\\" gives "C:\\Data", "C:\\\\" gives "C:\\", and "///" gives "/".
    while (folder.size() > 1 && platform::IsPathSeparator(folder.back()) && !(folder.size() == 3 && folder[1] == ':'))
        folder.pop_back();
    return folder;
}

const res::Resources& CurrentResources() {
    const res::Resources* r = g_resources.load(std::memory_order_acquire);
    return r ? *r : res::BuiltInResources();
}

void UseBuiltInResources() {
    g_resources.store(nullptr, std::memory_order_release);
    g_satellite.store(nullptr, std::memory_order_release);
}

int LoadResourceLibrary() { return LoadResourceLibrary(GetModuleFolder()); }

int LoadResourceLibrary(const std::string& folder) {
    // The path is `folder` joined with the platform's shared-library file name built from
    // "NimbraUpdateRes".
    return LoadResourceLibraryFrom(platform::InFolder(folder, platform::SharedLibraryFileName("NimbraUpdateRes")));
}

namespace {

// A satellite's string table as a resource set. Texts only: the other fields are
// the program's own, since a window takes templates and pictures from the
// satellite's module itself. nullptr when the table is empty (not a satellite).
const res::Resources* ResourcesFromStringTable(std::vector<platform::SatelliteText> table) {
    // An empty table makes LoadResourceLibraryFrom return 0 and leave the resources in use as they
    // were.
    if (table.empty()) return nullptr;
    // Kept for the life of the process, like the library it was read from.
    struct Catalogue {
        std::vector<platform::SatelliteText> texts;
        std::vector<res::CatalogueEntry> entries;
        res::Resources resources{};
    };
    // The resources start as a copy of the built-in set, so the version and every field except the
    // catalogue are the program's own; the Catalogue is heap-allocated and never deleted.
    auto* c = new Catalogue{std::move(table), {}, res::BuiltInResources()};
    // Entries point into the strings owned by c->texts, which is never changed afterwards, so
    // those pointers stay valid.
    for (const auto& t : c->texts) c->entries.push_back({t.id, reinterpret_cast<const char8_t*>(t.text.c_str())});
    // data() is taken only after every push_back, since an earlier pointer could be left dangling
    // by a reallocation.
    c->resources.catalogue = c->entries.data();
    c->resources.catalogueSize = c->entries.size();
    return &c->resources;
}

}  // namespace

int LoadResourceLibraryFrom(const std::string& path) {
    std::error_code ec;
    // A missing path, a folder or a filesystem error returns 0 before any load is tried.
    if (!std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec)) return 0;
    // The library is never unloaded: its texts and pictures are used until exit.
    void* satellite = platform::LoadSatellite(path);
    if (!satellite) return 0;
    // A library with code hands over its whole set through its entry; a
    // resource-only one (Windows) carries its texts as a string table.
    const res::Resources* r = nullptr;
    // The entry, when present, decides; the string table is read only when there is none.
    if (auto get = reinterpret_cast<NimbraUpdateRes_GetFn>(platform::SatelliteEntry(satellite, kNimbraUpdateResEntry)))
        r = get();
    else
        r = ResourcesFromStringTable(platform::SatelliteStringTable(satellite));
    // A library built against another layout is not trusted with ours.
    if (!r || r->version != res::kResourcesVersion || !r->catalogue) return 0;
    // The handle is stored before the set, so a thread that acquires the new set and then calls
    // ResourceLibraryModule sees this handle.
    g_satellite.store(satellite, std::memory_order_release);
    g_resources.store(r, std::memory_order_release);
    return 1;
}

void* ResourceLibraryModule() { return g_satellite.load(std::memory_order_acquire); }

std::string LoadMessage(int id) {
    const res::Resources& r = CurrentResources();
    // Linear scan; the first entry with this id and a non-null text wins, and entries with a null
    // text are skipped.
    for (std::size_t i = 0; i < r.catalogueSize; ++i) {
        if (r.catalogue[i].id == id && r.catalogue[i].text)
            return reinterpret_cast<const char*>(r.catalogue[i].text);
    }
    // Empty for a missing id, which callers cannot tell apart from an empty text.
    return {};
}

namespace {

// Fills the fields named in `fields` ("%s", "%d") in order from [next, end); a field
// without a value stays as written. `percentSign`: "%%" stands for one percent sign.
template <class It, class Show>
std::string FillFields(const std::string& format, It next, It end, const char* fields, bool percentSign, Show show) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A '%' at the very end of the format is copied as is.
        if (format[i] == '%' && i + 1 < format.size()) {
            const char field = format[i + 1];
            // "%%" is handled before fields, so with percentSign "%%d" yields a literal "%d", not
            // a filled field.
            if (percentSign && field == '%') {
                out += '%';
                ++i;
                continue;
            }
            // The '\0' test matters because strchr finds the terminator of `fields`. A field not
            // in the list, or one reached after the values run out, keeps its '%' here and its
            // letter on the next pass: FormatMessage("%d of %d (%s)", {3}) gives "3 of %d (%s)".
            if (field != '\0' && std::strchr(fields, field) != nullptr && next != end) {
                // The inserted value goes straight to `out` and is never scanned, so a "%s" inside
                // a value stays.
                out += show(*next++);
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

const std::string& AsIs(const std::string& value) { return value; }

}  // namespace

std::string FormatMessage(const std::string& format, std::initializer_list<int> values) {
    return FillFields(format, values.begin(), values.end(), "d", true, [](int v) { return std::to_string(v); });
}

std::string FormatText(const std::string& format, std::initializer_list<std::string> values) {
    // Strings fill "%s" and "%d" fields alike, in the order they appear.
    return FillFields(format, values.begin(), values.end(), "sd", true, AsIs);
}

std::string FillTextFields(const std::string& format, std::initializer_list<std::string> values) {
    // Without percentSign, "%%s" with {"x"} gives "%x": the first '%' is copied and the second
    // starts the field.
    return FillFields(format, values.begin(), values.end(), "s", false, AsIs);
}

std::string LoadMessageOrOwn(int id) {
    std::string text = LoadMessage(id);
    // An empty satellite text counts as missing; the built-in catalogue is then scanned directly
    // rather than through CurrentResources.
    if (!text.empty()) return text;
    const res::Resources& own = res::BuiltInResources();
    for (std::size_t i = 0; i < own.catalogueSize; ++i)
        if (own.catalogue[i].id == id && own.catalogue[i].text) return reinterpret_cast<const char*>(own.catalogue[i].text);
    return {};
}

std::string PathRefusalText(const std::string& path, const std::string& unmappable) {
    const std::string codePage = platform::LibraryCodePageName();
    std::string text = LoadMessage(3004);
    // A satellite made before the message existed: the same in English.
    if (text.empty())
        text = "The firmware file %s cannot be passed to the update library: the character \"%s\" in its folder's "
               "name has no place in this system's code page (%s). Move the files to a folder whose name does not "
               "use it, then press Update.";
    // Filled in order: path, the unmappable character, the code page name; values are not re-read
    // for fields.
    return FillTextFields(text, {path, unmappable, codePage});
}

// ---- the log channel ----

namespace {
// Per thread; a default receiver has no sink, so WriteLog calls nothing.
thread_local LogReceiver t_receiver;

void PutUnits(unsigned char* dst, const std::u16string& units, std::size_t maxUnits) {
    const std::size_t n = std::min(units.size(), maxUnits);
    for (std::size_t i = 0; i < n; ++i) {
        // Little-endian, low byte first; units past maxUnits are dropped.
        dst[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        dst[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    // the terminator is already there: the record was zero-filled
}
}  // namespace

// previous_ is saved even when `receiver` has no sink, so the destructor writes back the same
// value.
LogScope::LogScope(const LogReceiver& receiver) : previous_(t_receiver) {
    if (receiver.sink) t_receiver = receiver;
}

LogScope::~LogScope() { t_receiver = previous_; }

std::string LogSocketFolder() { return platform::RuntimeFolder(); }

std::string LogSocketPath() { return platform::LogEndpointName(); }

std::string PrivateRuntimeFolder(bool create, std::string* why) { return platform::PrivateRuntimeFolder(create, why); }

bool DetectLogViewer(const std::string& folder) {
    std::error_code ec;
    // A filesystem error counts as not found; WriteLog reads this flag on every line.
    g_logViewerFound = std::filesystem::is_regular_file(
        platform::PathFromUtf8(platform::InFolder(folder, platform::ExecutableFileName("Skelmor"))), ec);
    return g_logViewerFound;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // Each input byte yields at most one code unit (a 4-byte sequence yields two), so this
    // reservation is enough.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        char32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            // A continuation byte or a byte of 0xF8 and above in lead position becomes one U+FFFD.
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text fails here before any byte past n is read.
        bool ok = i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // overlong forms, surrogates and values past U+10FFFF are malformed too
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length: C0 80 decodes to 0, below 0x80, so the overlong form is
        // rejected.
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out += u'\uFFFD';
            // Only the lead byte is skipped, so the bytes after it are read again as their own
            // characters: E2 41 gives U+FFFD then 'A'.
            ++i;
            continue;
        }
        // U+1F600: 0x1F600 - 0x10000 = 0xF600, high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 =
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* units, std::size_t count) {
    std::string out;
    // Stops at `count` or at the first 0 unit, whichever comes first.
    for (std::size_t i = 0; i < count && units[i]; ++i) {
        char32_t cp = units[i];
        // A high surrogate combines only with a following low one inside `count`: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

void BuildLogRecord(unsigned char (&record)[kLogRecordSize], const std::string& text,
                    const std::string& source, std::int64_t time) {
    // Zero-filling supplies every terminator and the padding after each string.
    std::memset(record, 0, sizeof record);
    auto t = static_cast<std::uint64_t>(time);
    // The time fills bytes 0..7, low byte first; a negative time is stored in two's complement.
    for (int i = 0; i < 8; ++i) record[i] = static_cast<unsigned char>(t >> (8 * i));
    // The source keeps room for its terminator whatever its length.
    PutUnits(record + kLogSourceOffset, Utf8ToUtf16(source), kLogSourceUnits - 1);
    // Text field: 80 units (160 bytes) from 136 up to 296; at most 76 are written, so units 76..79
    // stay zero.
    PutUnits(record + kLogTextOffset, Utf8ToUtf16(text), kLogTextMaxChars);
}

int WriteLog(const std::string& text, const std::string& source) {
    // The receiver is copied and called first, whether or not the viewer is there.
    if (const LogReceiver r = t_receiver; r.sink) r.sink(text, source, r.context);
    // Without the viewer no record is built, and the result is 1 as if it had been sent.
    if (!g_logViewerFound) return 1;

    const auto now = std::chrono::system_clock::now();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    unsigned char record[kLogRecordSize];
    BuildLogRecord(record, text, source, seconds);

    // One record per send, nothing kept open between lines; a viewer that does not
    // read loses records instead of stalling the update.
    return platform::SendLogRecord(record, sizeof record) ? 1 : 0;
}

}  // namespace nimbra
