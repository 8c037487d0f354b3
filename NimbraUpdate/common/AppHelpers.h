// Helpers every part of the program uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace nimbra::res {
struct Resources;
}

namespace nimbra {

// Folder of the running program (platform::ProgramFolder), without trailing slash:
// where the satellite resource libraries lie. The firmware files are read from the
// folder the core is given (UpdateSettings::firmwareFolder), by default this one.
std::string GetModuleFolder();

// `folder` without a trailing separator (a root keeps its own: "/", "C:\\"); empty
// stays empty.
std::string WithoutTrailingSeparator(std::string folder);

// Catalogue text of `id` (UTF-8), from the satellite resource library when one is
// loaded, else from the program's own catalogue; empty when the id is missing.
std::string LoadMessage(int id);

// Catalogue text with its "%d" fields filled in order ("%%" is a percent sign).
// Catalogue texts can come from a satellite library, so they are never used as a
// printf format: a stray field stays as written, a missing value leaves "%d".
std::string FormatMessage(const std::string& format, std::initializer_list<int> values);

// A catalogue text with its "%s" and "%d" fields filled in order by `values`, as
// they are ("%%" is a percent sign). Like FormatMessage, never a printf format: a
// field without a value stays as written.
std::string FormatText(const std::string& format, std::initializer_list<std::string> values);

// LoadMessage(id), or the program's own text when the satellite in use lacks the
// id (one made for an older program): a line is never left empty for that.
std::string LoadMessageOrOwn(int id);

// Catalogue text with its "%s" fields filled in order; an inserted value is never
// read for fields itself (a folder may be named "%s"), a missing one leaves "%s".
std::string FillTextFields(const std::string& format, std::initializer_list<std::string> values);

// Message 3004 for the firmware file `path` whose character `unmappable` the
// library's code page cannot hold: why the update cannot start, and what to do.
std::string PathRefusalText(const std::string& path, const std::string& unmappable);

// Start-up: loads "NimbraUpdateRes.so" (".dll" on Windows) from the program's folder
// (or from `folder`) when it is there and takes its resource set; from then on LoadMessage and CurrentResources()
// answer from it. 1 loaded, 0 not (the program's own are used). The ELF library
// hands over a complete set through its entry; the Windows one is resources only:
// its string table becomes the catalogue, and the window takes its templates,
// icon and logo from ResourceLibraryModule().
int LoadResourceLibrary();
int LoadResourceLibrary(const std::string& folder);
// The same with a satellite library at `path` (the command line's --lang).
int LoadResourceLibraryFrom(const std::string& path);
// The native handle of the satellite in use (an HMODULE on Windows), nullptr when
// the program's own resources are used.
void* ResourceLibraryModule();
// The resources in use: the satellite library's or the program's own.
const res::Resources& CurrentResources();
// Back to the program's own resources (tests).
void UseBuiltInResources();

// Sends one log record to the log viewer when logging is on; 1 sent or logging
// off, 0 not delivered. No caller looks at the result.
int WriteLog(const std::string& text, const std::string& source = "NimbraUpdate");

// An extra receiver of log lines, whether or not the log channel is on: the
// command-line front end prints them, tests record them. Called on the thread
// that logs.
using LogSink = void (*)(const std::string& text, const std::string& source, void* context);
struct LogReceiver {
    LogSink sink = nullptr;
    void* context = nullptr;
};

// While it lives, every WriteLog line of the calling thread also goes to
// `receiver` (one without a sink leaves the thread's receiver as it is); the
// receiver it replaced comes back after.
// The core opens one around each of its entry points with the receiver of its
// settings, the network-module worker around its run, so that a run's lines reach
// the receiver its front end passed in, and no other run's.
class LogScope {
public:
    explicit LogScope(const LogReceiver& receiver);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    LogReceiver previous_;
};

// Start-up: logging is on for the whole run exactly when a file "Skelmor" lies in
// `folder` (the firmware folder, which stands for the program's) now. Sets and
// returns g_logViewerFound.
bool DetectLogViewer(const std::string& folder);

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/nimbra-<uid>. Where it
// lies; whether it may be used is PrivateRuntimeFolder's question.
std::string LogSocketFolder();
// The log viewer's datagram socket: "Skelmor" in LogSocketFolder().
std::string LogSocketPath();

// LogSocketFolder() when it is a folder (not a link) of this user that nobody else
// may write to, else empty with `why` saying what is wrong. With `create` a missing
// folder is made first (mode 0700). The log sender, the viewer and the update lock
// use nothing else: a folder that another user made under /tmp first would let
// that user read the records, stand in for the viewer or hold the lock.
std::string PrivateRuntimeFolder(bool create, std::string* why = nullptr);

// One log record: 296 bytes, all fields little-endian.
inline constexpr std::size_t kLogRecordSize = 296;
inline constexpr std::size_t kLogSourceOffset = 8;
inline constexpr std::size_t kLogSourceUnits = 64;
inline constexpr std::size_t kLogTextOffset = 136;
inline constexpr std::size_t kLogTextUnits = 80;
inline constexpr std::size_t kLogTextMaxChars = 76;  // counted in UTF-16 code units

// Builds the record of `text` and `source` at `time` (seconds since the epoch).
void BuildLogRecord(unsigned char (&record)[kLogRecordSize], const std::string& text,
                    const std::string& source, std::int64_t time);

// UTF-8 to UTF-16 code units; malformed input becomes U+FFFD, never read past.
std::u16string Utf8ToUtf16(const std::string& text);
// UTF-16 code units (up to a 0 unit or `count`) to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* units, std::size_t count);

}  // namespace nimbra
