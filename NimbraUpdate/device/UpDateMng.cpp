#include "device/UpDateMng.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/AppHelpers.h"
#include "device/CommandExchange.h"
#include "device/RegularFile.h"

namespace nimbra::device {

namespace {

enum class Load { Ok, Missing, Refused };

// Cuts the file into lines: a line ends at LF, a CR directly before that LF goes
// with it, the last line needs no LF. A line over the cap refuses the whole file:
// a partial reading of it would be a policy nobody wrote.
bool SplitLines(std::string_view text, std::vector<std::string_view>& lines, std::string& reason) {
    std::size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        ++number;
        const std::size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kUpDateMngMaxLine) {
            reason = "line " + std::to_string(number) + " is longer than " + std::to_string(kUpDateMngMaxLine) + " bytes";
            return false;
        }
        lines.push_back(line);
    }
    return true;
}

Load LoadFile(const std::string& path, std::string& text, std::string& reason) {
    const RegularFileResult r = ReadRegularFile(path, kUpDateMngMaxBytes, text);
    switch (r.status) {
    case RegularFileRead::Ok: return Load::Ok;
    case RegularFileRead::CannotOpen:
        // Only a file that is not there is the policy's "cannot be opened"; one
        // that is there but unreadable is no policy to act on.
        if (r.missing) return Load::Missing;
        reason = "cannot be opened: " + r.reason;
        return Load::Refused;
    case RegularFileRead::Refused: break;
    }
    reason = r.reason;
    return Load::Refused;
}

// At most the cap and one byte more are taken from the stream.
Load LoadStream(std::istream& in, std::string& text, std::string& reason) {
    text.assign(kUpDateMngMaxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kUpDateMngMaxBytes) {
        reason = "larger than " + std::to_string(kUpDateMngMaxBytes) + " bytes";
        return Load::Refused;
    }
    return Load::Ok;
}

bool Contains(std::string_view line, std::string_view marker) { return line.find(marker) != std::string_view::npos; }

// The value starts at the fifth character, whatever the first four are.
std::string ValueOf(std::string_view line) { return line.size() <= 4 ? std::string() : Latin1ToUtf8(line.substr(4)); }

std::string TitleOf(const std::vector<std::string_view>& lines) {
    std::string title;
    for (const auto line : lines) {
        if (Contains(line, "#T#")) title = ValueOf(line);
    }
    return LoadMessage(500) + "(" + title + ")";
}

// The four keys of the version policy ("#T#" only names the caption).
constexpr std::string_view kKeys[] = {"#F#", "#N#", "#P#", "#W#"};

// A line as a reason may quote it: printable ASCII, anything else as \xNN, cut short.
std::string Quoted(std::string_view line) {
    std::string text;
    for (const char c : line.substr(0, 40)) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            text += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            text += hex;
        }
    }
    return "\"" + text + (line.size() > 40 ? "...\"" : "\"");
}

// A file that is there but names none of the keys (empty, UTF-16, keys in lower
// case) is no policy: read as one it would rewrite every part on every run, then
// find versions it never named. Empty when some line holds a key.
std::string NoKeyProblem(const std::vector<std::string_view>& lines) {
    for (const auto line : lines)
        for (const auto key : kKeys)
            if (Contains(line, key)) return {};
    const std::string expected = "expected lines such as \"#F#:1.31\" (#F#, #N#, #P#, #W#)";
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].empty())
            return "no line holds one of its keys: line " + std::to_string(i + 1) + " reads " + Quoted(lines[i]) +
                   "; " + expected;
    return "it holds no text; " + expected;
}

void ApplyLines(const std::vector<std::string_view>& lines, DialogData& dlg) {
    for (const auto line : lines) {
        if (Contains(line, "#F#")) dlg.m_fileFirmVer = ValueOf(line);
        else if (Contains(line, "#N#")) dlg.m_fileNetVerN = ValueOf(line);
        else if (Contains(line, "#P#")) dlg.m_fileNetVerP = ValueOf(line);
        else if (Contains(line, "#W#")) dlg.m_fileWebFirm = ValueOf(line);
    }
}

void SwitchEverythingOff(DialogData& dlg) {
    dlg.m_fileFirmVer = "OFF";
    dlg.m_fileNetVerN = "OFF";
    dlg.m_fileNetVerP = "OFF";
    dlg.m_fileWebFirm = "OFF";
}

// The caption, or empty when the text was refused.
std::string TitleFromText(Load load, const std::string& text) {
    std::vector<std::string_view> lines;
    std::string reason;
    if (load != Load::Ok || !SplitLines(text, lines, reason)) return {};
    return TitleOf(lines);
}

// 0 applied; -2 refused (everything switched off, `reason` set).
int ApplyText(Load load, const std::string& text, DialogData& dlg, std::string& reason) {
    std::vector<std::string_view> lines;
    if (load != Load::Ok || !SplitLines(text, lines, reason) || !(reason = NoKeyProblem(lines)).empty()) {
        SwitchEverythingOff(dlg);
        return -2;
    }
    ApplyLines(lines, dlg);
    return 0;
}

}  // namespace

std::string UpDateMngPath(const std::string& folder) { return folder + "/" + kUpDateMngFileName; }

std::string ReadUpDateMngTitleFrom(std::istream& in) {
    std::string text, reason;
    const Load load = LoadStream(in, text, reason);
    return TitleFromText(load, text);
}

void ReadUpDateMngFrom(std::istream& in, DialogData& dlg) {
    std::string text, reason;
    const Load load = LoadStream(in, text, reason);
    ApplyText(load, text, dlg, reason);
}

std::string ReadUpDateMngTitle(const std::string& path) {
    std::string text, reason;
    const Load load = LoadFile(path, text, reason);
    return TitleFromText(load, text);
}

int ReadUpDateMng(DialogData& dlg, const std::string& path) {
    std::string text, reason;
    const Load load = LoadFile(path, text, reason);
    if (load == Load::Missing) return kUpDateMngMissing;
    if (ApplyText(load, text, dlg, reason) == 0) return 0;
    g_lastErrorText = "[UpDateMng] Refused " + path + ": " + reason + " (nothing will be updated)";
    WriteLog(g_lastErrorText);
    return kUpDateMngRefused;
}

bool TakesNetVerN(std::uint32_t serial) { return (serial & 0xFFFF) < 0x1000; }

const std::string& FileNetVerFor(const DialogData& dlg, std::uint32_t serial) {
    return TakesNetVerN(serial) ? dlg.m_fileNetVerN : dlg.m_fileNetVerP;
}

int NetImageNoForSerial(std::uint32_t serial) {
    if (TakesNetVerN(serial)) return 809;
    const std::uint32_t field = (serial >> 17) & 0x7F;
    return (field == 0x39 || field == 0x3B) ? 810 : 809;
}

int DecideUpdateType(DialogData& dlg, std::uint32_t serial) {
    int t = 0;
    if (dlg.m_fileFirmVer != "OFF" && dlg.m_devFirmVer != dlg.m_fileFirmVer) t += kUpdateMainFirm;
    const std::string& fileNetVer = FileNetVerFor(dlg, serial);
    if (fileNetVer != "OFF" && dlg.m_devNetVer != fileNetVer) {
        t += kUpdateNetFirm;
        dlg.m_netImageNo = NetImageNoForSerial(serial);
    }
    if (dlg.m_fileWebFirm != "OFF") t += kUpdateWeb;
    return t;
}

}  // namespace nimbra::device
