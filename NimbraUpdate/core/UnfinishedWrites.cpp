#include "core/UnfinishedWrites.h"

#include <sstream>

#include "platform/Files.h"

namespace nimbra::core {

namespace {

struct PartName {
    int part;
    const char* name;
};
// Spelling fixed by the record files already written.
constexpr PartName kParts[] = {
    {kPartMain, "main-firmware"}, {kPartNetFirm, "network-firmware"}, {kPartWeb, "web-content"}};

// A record is a few short lines; anything larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 4096;

std::string KeyOf(std::uint32_t serial) { return serial == 0 ? "unidentified" : "serial-" + std::to_string(serial); }

}  // namespace

std::string UnfinishedPartsText(int parts) {
    std::string text;
    for (const PartName& p : kParts)
        if (parts & p.part) text += std::string(p.name) + "\n";
    return text;
}

int UnfinishedPartsOf(const std::string& text) {
    int parts = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const PartName& p : kParts)
            if (line == p.name) parts |= p.part;
    }
    return parts;
}

std::string UnfinishedWrites::PathFor(std::uint32_t serial) const {
    return folder_.empty() ? std::string() : folder_ + "/unfinished-" + KeyOf(serial) + ".txt";
}

int UnfinishedWrites::Read(const std::string& path) const {
    if (path.empty()) return 0;
    platform::InputFile file;
    if (file.Open(path) != platform::OpenFailure::None || file.Size() > kMaxRecordBytes) return 0;
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const long long n = file.Read(text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return UnfinishedPartsOf(text);
}

bool UnfinishedWrites::Write(const std::string& path, int parts, std::string* why) const {
    if (parts == 0) return platform::RemoveFile(path, why);
    if (!platform::EnsurePrivateFolder(folder_, why)) return false;
    const std::string text = UnfinishedPartsText(parts);
    platform::ReplacingFile file;
    if (file.Create(path) && file.Write(text.data(), text.size()) && file.Commit()) return true;
    if (why) *why = path + ": " + file.ErrorText();
    return false;
}

int UnfinishedWrites::Pending(std::uint32_t serial) const {
    int parts = Read(PathFor(serial));
    if (serial != 0) parts |= Read(PathFor(0));
    return parts;
}

bool UnfinishedWrites::Mark(std::uint32_t serial, int parts, std::string* why) {
    if (folder_.empty()) {
        if (why) *why = "no state folder (neither XDG_STATE_HOME nor HOME is set)";
        return false;
    }
    const std::string path = PathFor(serial);
    const int now = Read(path);
    if ((now | parts) == now) return true;
    return Write(path, now | parts, why);
}

bool UnfinishedWrites::Clear(std::uint32_t serial, int parts, std::string* why) {
    if (folder_.empty()) return true;
    const auto clear = [&](std::uint32_t key) {
        const std::string path = PathFor(key);
        const int now = Read(path);
        return (now & parts) == 0 || Write(path, now & ~parts, why);
    };
    const bool own = clear(serial);
    return (serial == 0 || clear(0)) && own;
}

}  // namespace nimbra::core
