/*
 * Keeps the firmware folder in a one-line key=value file in the user's config folder and reads it
 * back, taking it over once from an INI file the window's toolkit wrote. RememberedFirmwareFolder
 * reads the program's own file whenever it exists. Otherwise it looks for the toolkit's file
 * (found through XDG_CONFIG_HOME or HOME on Linux, never on Windows), reads its [General] value
 * through ReadToolkitIniValue and UnescapeIniValue, and stores it with RememberFirmwareFolder.
 * Only when that store succeeds does it remove the old file and its folder. RememberFirmwareFolder
 * writes a temporary file beside the settings file and renames it into place.
 */
#include "core/Settings.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/AppHelpers.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace nimbra::core {

namespace {

// The same key name is used in both files, so a taken-over value lands under the name ReadOwnValue
// looks for.
constexpr const char* kFolderKey = "FirmwareFolder";

// Where the window's toolkit kept the settings before they moved.
std::string OldSettingsPath() {
#ifdef _WIN32
    return {};  // the Windows window kept none
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only absolute paths count: a relative XDG_CONFIG_HOME is passed over for HOME, and with
    // neither set there is no old file to look for.
    if (xdg && xdg[0] == '/') base = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/') base = std::string(home) + "/.config";
    if (base.empty()) return {};
    return base + "/KORVAT CORPORATION/Nimbra_Update.conf";
#endif
}

// Reads the file RememberFirmwareFolder writes: no groups, no quoting, and the text after "key="
// is taken as it stands. The last matching line wins, and a missing file or key gives empty.
// Because the match is on "key=", a line "FirmwareFolderX=..." does not count.
std::string ReadOwnValue(const std::string& path, const std::string& key) {
    std::ifstream in(platform::PathFromUtf8(path));
    std::string line, value;
    while (std::getline(in, line)) {
        // A file saved with CRLF line ends leaves no stray '\r' on the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    }
    return value;
}

// An INI value as the toolkit writes it: parts in double quotes keep their
// spaces, backslash escapes (\\ \" \n \t ... and \xHHHH, a UTF-16 unit), the rest
// as it stands (UTF-8).
std::string UnescapeIniValue(const std::string& raw) {
    std::string out;
    unsigned high = 0;  // a high surrogate waiting for its pair
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A quote only toggles quoting and is never copied: "a b" gives a b, keeping the space.
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // A backslash as the last character has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == raw.size()) {
            // Unquoted spaces and tabs are skipped while nothing has been kept yet, so "key= x"
            // gives "x".
            if (!quoted && (c == ' ' || c == '\t') && out.empty()) continue;
            out += c;
            continue;
        }
        const char e = raw[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '0': out += '\0'; break;
        case 'x': {
            unsigned unit = 0;
            int digits = 0;
            // Up to four hex digits, either case ((h | 0x20) lowercases a letter): \x00e9 gives
            // unit 0xE9, appended as the UTF-8 bytes C3 A9.
            while (digits < 4 && i + 1 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1]))) {
                const char h = raw[++i];
                unit = unit * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                                                                                      : (h | 0x20) - 'a' + 10);
                ++digits;
            }
            // A high surrogate is held rather than written; the next \x unit in DC00..DFFF
            // completes it, so \xd83d\xde00 becomes one four-byte UTF-8 character.
            if (unit >= 0xD800 && unit < 0xDC00) {
                high = unit;
            } else if (unit >= 0xDC00 && unit < 0xE000 && high) {
                const char16_t pair[2] = {static_cast<char16_t>(high), static_cast<char16_t>(unit)};
                out += Utf16ToUtf8(pair, 2);
                high = 0;
            } else {
                const char16_t single = static_cast<char16_t>(unit);
                out += Utf16ToUtf8(&single, 1);
            }
            break;
        }
        default: out += e;  // \\ \" \' \? and anything else: the character itself
        }
    }
    while (!quoted && !out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

// Errors are ignored. A file left behind is only read again while the new settings file is
// missing.
void RemoveOldSettings(const std::string& oldPath) {
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(oldPath), ec);
    // Its folder, the company's, goes with it when nothing else is left there.
    fs::remove(platform::PathFromUtf8(oldPath).parent_path(), ec);
}

}  // namespace

std::string SettingsFilePath() {
    // Empty when the user's config folder cannot be formed; callers take empty to mean there is no
    // settings file.
    const std::string folder = platform::UserConfigFolder();
    return folder.empty() ? folder : platform::InFolder(folder, "settings.conf");
}

std::string ReadToolkitIniValue(const std::string& path, const std::string& key) {
    std::ifstream in(platform::PathFromUtf8(path));
    std::string line, group, value;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            group = line;
            continue;
        }
        // Keys before any group header count as [General], and lines in any other group are
        // skipped. Blanks before '=' are trimmed from the name, and the last match wins.
        if (group != "[General]" && !group.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name == key) value = UnescapeIniValue(line.substr(eq + 1));
    }
    return value;
}

std::string RememberedFirmwareFolder() {
    const std::string path = SettingsFilePath();
    if (path.empty()) return {};
    std::error_code ec;
    // Once the new file exists, it alone is read, even when its value is empty, so the old file is
    // not looked at again.
    if (fs::exists(platform::PathFromUtf8(path), ec)) return ReadOwnValue(path, kFolderKey);
    // Once: the old file's folder moves to the new file, and the old file goes.
    const std::string oldPath = OldSettingsPath();
    if (oldPath.empty() || !fs::is_regular_file(platform::PathFromUtf8(oldPath), ec)) return {};
    const std::string folder = ReadToolkitIniValue(oldPath, kFolderKey);
    // The old file goes only after its value has been kept. When storing fails, the old file stays
    // and the next call tries again; this call still returns the value it read.
    if (RememberFirmwareFolder(folder)) RemoveOldSettings(oldPath);
    return folder;
}

bool RememberFirmwareFolder(const std::string& folder, std::string* why) {
    // ReadOwnValue reads one line per key, so a line break would cut the value short or add a line
    // that reads as another key.
    if (folder.find_first_of("\r\n") != std::string::npos) {
        if (why) *why = "the folder's name holds a line break";
        return false;
    }
    std::string reason;
    const std::string settingsFolder = platform::UserConfigFolder(&reason);
    if (settingsFolder.empty()) {
        if (why) *why = reason;
        return false;
    }
    const std::string path = platform::InFolder(settingsFolder, "settings.conf");
    const fs::path file = platform::PathFromUtf8(path);
    std::error_code ec;
    // Its error is not checked here. A folder that cannot be made shows up as the temporary file
    // failing to open, which the flush check below catches.
    fs::create_directories(file.parent_path(), ec);
    // Written aside and renamed: a reader finds the old file or the new one whole.
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "# Nimbra updater: the firmware folder chosen last in the window Nimbra_Update.\n"
            << kFolderKey << '=' << folder << '\n';
        if (!out.flush()) {
            if (why) *why = "cannot write " + platform::Utf8FromPath(temporary);
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, file, ec);
    // When the rename fails, the temporary file is removed and the settings file, if any, is left
    // where it was.
    if (ec) {
        if (why) *why = "cannot write " + path + ": " + ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace nimbra::core
