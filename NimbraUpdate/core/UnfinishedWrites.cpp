/*
 * Keeps, for each logger, a small text file listing the parts whose write began and has not ended,
 * and reads it back so that a later run rewrites them. A record's file name comes from KeyOf (the
 * serial, or else the bridge) through PathFor. ReadUnfinishedRecord turns any file it cannot take
 * as a record into a PendingWrites naming every part. Mark and Clear read the record, merge the
 * parts in or out, and hand the result to Write, which replaces the file whole and gives it to the
 * record's owner, or removes it when no part is left. Pending and Clear also take in the bridge's
 * unidentified record.
 */
#include "core/UnfinishedWrites.h"

#include <cctype>
#include <sstream>

#include "platform/Devices.h"
#include "platform/Files.h"
#include "platform/UserState.h"

namespace nimbra::core {

namespace {

// The table's order is the order UnfinishedPartsText writes lines: kAllParts gives main-firmware,
// network-firmware, web-content.
struct PartName {
    int part;
    const char* name;
};
// Spelling fixed by the record files already written.
constexpr PartName kParts[] = {
    {kPartMain, "main-firmware"}, {kPartNetFirm, "network-firmware"}, {kPartWeb, "web-content"}};

// A record is a few short lines; anything larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 4096;

// Letters, digits, '-', '.' and '_' are kept and anything else becomes '_', so "usb-1-1.2" passes
// unchanged and the key never adds a path separator to the file name.
std::string Sanitised(const std::string& key) {
    std::string name = key;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
    return name;
}

// Serial 4660 gives "serial-4660" whatever the bridge; serial 0 on "COM3" gives
// "unidentified-COM3", and with no bridge just "unidentified".
std::string KeyOf(std::uint32_t serial, const std::string& bridge) {
    if (serial != 0) return "serial-" + std::to_string(serial);
    return bridge.empty() ? std::string("unidentified") : "unidentified-" + Sanitised(bridge);
}

// A record that is there but cannot be taken as one counts as naming every part.
PendingWrites Unknown(const std::string& path, const std::string& found) {
    PendingWrites p;
    p.parts = kAllParts;
    p.unknown = true;
    p.why = path + ": " + found;
    return p;
}

}  // namespace

std::string UnfinishedPartsText(int parts) {
    std::string text;
    for (const PartName& p : kParts)
        if (parts & p.part) text += std::string(p.name) + "\n";
    return text;
}

// For example, "main-firmware\r\n\nweb-content\n" gives 1 | 4 = 5. Blank lines are skipped, a
// repeated name changes nothing, and one unknown line makes the whole text -1.
int UnfinishedPartsOf(const std::string& text) {
    int parts = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        int part = 0;
        for (const PartName& p : kParts)
            if (line == p.name) part = p.part;
        if (part == 0) return -1;
        parts |= part;
    }
    return parts;
}

std::string BridgeRecordKey(int com) {
    const std::string usb = platform::UsbPathOfCom(com);
    // An empty USB path falls back to the port: port 3 gives "COM3".
    return usb.empty() ? "COM" + std::to_string(com) : "usb-" + usb;
}

PendingWrites ReadUnfinishedRecord(const std::string& path) {
    // An empty path is what PathFor gives without a folder, and it is treated as no record.
    if (path.empty()) return {};
    platform::InputFile file;
    switch (file.Open(path)) {
    case platform::OpenFailure::None: break;
    case platform::OpenFailure::NotFound: return {};
    case platform::OpenFailure::NotRegular: return Unknown(path, "not a regular file (" + file.ErrorText() + ")");
    case platform::OpenFailure::Other:
    case platform::OpenFailure::Unreadable: return Unknown(path, "cannot be read: " + file.ErrorText());
    }
    // The size is checked before the buffer is made, so a large file is never read in.
    if (file.Size() > kMaxRecordBytes)
        return Unknown(path, "larger than " + std::to_string(kMaxRecordBytes) + " bytes, not a record");
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    std::size_t got = 0;
    // Reads until the buffer is full; if the file ends early (n == 0), what was read is kept and
    // resize trims the rest.
    while (got < text.size()) {
        const long long n = file.Read(text.data() + got, text.size() - got);
        if (n < 0) return Unknown(path, "cannot be read: " + file.ErrorText());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    const int parts = UnfinishedPartsOf(text);
    // A record is removed when nothing is left in it: an empty one is not ours either.
    if (parts <= 0) return Unknown(path, parts < 0 ? "a line names no part" : "empty");
    PendingWrites p;
    p.parts = parts;
    return p;
}

// An empty folder from InvokingUserState yields an object whose Mark always fails, whose Clear
// always succeeds and whose Pending finds nothing.
UnfinishedWrites UnfinishedWrites::OfInvokingUser(std::string* why) {
    const platform::StateHome home = platform::InvokingUserState(why);
    return UnfinishedWrites(home.folder, home.uid, home.gid);
}

std::string UnfinishedWrites::PathFor(std::uint32_t serial, const std::string& bridge) const {
    return folder_.empty() ? std::string() : folder_ + "/unfinished-" + KeyOf(serial, bridge) + ".txt";
}

bool UnfinishedWrites::CanKeep(std::string* why) const {
    if (folder_.empty()) {
        if (why) *why = "no state folder (neither XDG_STATE_HOME nor HOME is set)";
        return false;
    }
    if (!platform::EnsureFolderOf(folder_, uid_, gid_, why)) return false;
    // A file of a whole record's size, then gone: a full disk refuses the bytes, not
    // the name.
    const std::string text = UnfinishedPartsText(kAllParts);
    platform::ReplacingFile probe;
    if (probe.Create(folder_ + "/unfinished-probe.txt") && probe.Write(text.data(), text.size())) return true;
    if (why) *why = folder_ + ": " + probe.ErrorText();
    return false;
}

bool UnfinishedWrites::CouldKeep(std::string* why) const {
    if (folder_.empty()) {
        if (why) *why = "no state folder (neither XDG_STATE_HOME nor HOME is set)";
        return false;
    }
    // Checks only, through FolderCouldBeOf: unlike CanKeep, it neither makes the folder nor writes
    // the probe.
    return platform::FolderCouldBeOf(folder_, uid_, why);
}

bool UnfinishedWrites::Write(const std::string& path, int parts, std::string* why) const {
    // Zero parts removes the record rather than writing an empty one, which ReadUnfinishedRecord
    // would read as unknown.
    if (parts == 0) return platform::RemoveFile(path, why);
    if (!platform::EnsureFolderOf(folder_, uid_, gid_, why)) return false;
    const std::string text = UnfinishedPartsText(parts);
    platform::ReplacingFile file;
    // Create, Write and Commit run in that order and stop at the first failure, whose ErrorText
    // goes into why.
    if (file.Create(path) && file.Write(text.data(), text.size()) && file.Commit())
        // Under sudo the record stays the invoking user's, readable by their runs.
        return platform::GiveTo(path, uid_, gid_, why);
    if (why) *why = path + ": " + file.ErrorText();
    return false;
}

PendingWrites UnfinishedWrites::Pending(std::uint32_t serial, const std::string& bridge) const {
    PendingWrites own = ReadUnfinishedRecord(PathFor(serial, bridge));
    // With serial 0, the bridge's record is the own one, so it is read only once.
    if (serial == 0) return own;
    const PendingWrites unidentified = ReadUnfinishedRecord(PathFor(0, bridge));
    // For example, an own record of 1 and an unidentified record of 4 give parts 5. An unreadable
    // unidentified record makes the result unknown, but the own record's why is kept when it was
    // unknown first.
    own.parts |= unidentified.parts;
    if (unidentified.unknown && !own.unknown) {
        own.unknown = true;
        own.why = unidentified.why;
    }
    return own;
}

bool UnfinishedWrites::Mark(std::uint32_t serial, const std::string& bridge, int parts, std::string* why) {
    if (folder_.empty()) {
        if (why) *why = "no state folder (neither XDG_STATE_HOME nor HOME is set)";
        return false;
    }
    const std::string path = PathFor(serial, bridge);
    const PendingWrites now = ReadUnfinishedRecord(path);
    // A readable record that already holds the parts is not rewritten: record 3 and parts 1 give 3
    // | 1 == 3. An unknown record reads as every part, so writing it replaces the unreadable file
    // with one that names them all.
    if (!now.unknown && (now.parts | parts) == now.parts) return true;
    return Write(path, now.parts | parts, why);
}

bool UnfinishedWrites::Clear(std::uint32_t serial, const std::string& bridge, int parts, std::string* why) {
    if (folder_.empty()) return true;
    const auto clear = [&](std::uint32_t key) {
        const std::string path = PathFor(key, bridge);
        // An unknown record cleared of part 1 becomes 7 & ~1 = 6, naming network-firmware and
        // web-content. A missing record has parts 0 and needs no write.
        const PendingWrites now = ReadUnfinishedRecord(path);
        // One that could not be read keeps the parts not written now, by name.
        return (!now.unknown && (now.parts & parts) == 0) || Write(path, now.parts & ~parts, why);
    };
    // The own record is cleared first and its result kept aside, so the unidentified record is
    // still cleared when the first clear fails. For serial 0 both are the same file, and it is
    // cleared once.
    const bool own = clear(serial);
    return (serial == 0 || clear(0)) && own;
}

}  // namespace nimbra::core
