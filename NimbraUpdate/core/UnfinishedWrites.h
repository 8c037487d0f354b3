// The record of writes to a logger that began and did not end with success.
//
// A part whose write was cut off (a stop, a failure, a crash, the logger unplugged)
// may still start and report the new version: its version tag lies in the first
// block, which is written first. The version check would then find nothing to do
// and the logger would keep a broken firmware. The record makes the next run
// rewrite that part whatever the logger reports.
//
// One file per logger in the user's state folder (under sudo the invoking user's,
// so that their own runs find it), "unfinished-<key>.txt", where the key is the
// serial number the logger's command link reports ("serial-4660"), never its port:
// ports are handed out anew. Each line names a part: "main-firmware",
// "network-firmware", "web-content" (the UpdateType bits 1, 2, 4).
//
// It fails closed. A record that is there but cannot be read (not a regular file,
// too large, not ours to read, lines that name no part) says nothing certain: every
// part counts as unfinished, and the run says why. A run whose record cannot be
// kept does not write.
//
// A logger whose serial number cannot be read is keyed by its bridge instead
// ("unidentified-usb-1-1.2", "unidentified-COM3"): a logger on that bridge is the
// one it was, while a logger on another bridge is not rewritten for it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::core {

inline constexpr int kPartMain = 1;
inline constexpr int kPartNetFirm = 2;
inline constexpr int kPartWeb = 4;
inline constexpr int kAllParts = kPartMain | kPartNetFirm | kPartWeb;

// What a record holds.
struct PendingWrites {
    int parts = 0;         // the parts whose write did not end (all of them when unknown)
    bool unknown = false;  // a record is there but cannot be read
    std::string why;       // then: "<path>: <what was found>"
};

class UnfinishedWrites {
public:
    // `folder`: where the records lie; `uid`/`gid` whose they are (-1: this
    // process's user). Empty folder: none can be kept, every Mark fails.
    explicit UnfinishedWrites(std::string folder, long uid = -1, long gid = -1)
        : folder_(std::move(folder)), uid_(uid), gid_(gid) {}
    // The record of the person running the program (platform::InvokingUserState);
    // `why` says why no folder could be named.
    static UnfinishedWrites OfInvokingUser(std::string* why = nullptr);

    // The parts of the logger with `serial` (0: not read) on the bridge `bridge`
    // (BridgeRecordKey) whose write did not end, together with those of a logger
    // seen on that bridge without a serial number. Reads only: nothing is made.
    PendingWrites Pending(std::uint32_t serial, const std::string& bridge) const;
    // Whether a record can be kept now: the folder is made (private) and takes a
    // file of a record's size. False with `why`.
    bool CanKeep(std::string* why) const;
    // The same asked without making or writing anything (a dry run), best effort.
    bool CouldKeep(std::string* why) const;
    // Adds `parts` to the logger's record (made when missing; a record that cannot
    // be read becomes one naming every part). False with `why`.
    bool Mark(std::uint32_t serial, const std::string& bridge, int parts, std::string* why);
    // Takes `parts` off the logger's record and off the bridge's unidentified
    // record; a file goes when nothing is left. False with `why`.
    bool Clear(std::uint32_t serial, const std::string& bridge, int parts, std::string* why);

    // The record file of the logger with `serial` (0: the bridge's).
    std::string PathFor(std::uint32_t serial, const std::string& bridge) const;
    const std::string& Folder() const { return folder_; }

private:
    bool Write(const std::string& path, int parts, std::string* why) const;

    std::string folder_;
    long uid_ = -1;
    long gid_ = -1;
};

// The key of the bridge behind COM port `com` for the record of a logger without a
// serial number: its USB path on real hardware ("usb-1-1.2"), else the port
// ("COM3": on Windows and on the virtual bus the port stays with its bridge).
std::string BridgeRecordKey(int com);

// The record read from `path`: nothing when there is no file.
PendingWrites ReadUnfinishedRecord(const std::string& path);

// The lines of a record that names `parts`, and the parts a record's text names;
// -1 when a line names no part.
std::string UnfinishedPartsText(int parts);
int UnfinishedPartsOf(const std::string& text);

}  // namespace nimbra::core
