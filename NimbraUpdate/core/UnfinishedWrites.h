// The record of writes to a logger that began and did not end with success.
//
// A part whose write was cut off (a stop, a failure, a crash, the logger unplugged)
// may still start and report the new version: its version tag lies in the first
// block, which is written first. The version check would then find nothing to do
// and the logger would keep a broken firmware. The record makes the next run
// rewrite that part whatever the logger reports.
//
// One file per logger in the user's state folder, "unfinished-<key>.txt", where the
// key is the serial number the logger's command link reports ("serial-4660"), never
// its port: ports are handed out anew. Each line names a part: "main-firmware",
// "network-firmware", "web-content" (the UpdateType bits 1, 2, 4). The main firmware
// is marked before its erase and cleared once it is verified; the network module
// before its erase and cleared after the closing command.
//
// A logger whose serial number cannot be read is keyed "unidentified". Such a
// logger cannot be asked for its versions either (the command link is opened by
// serial number), so its update rewrites every part anyway. Its record cannot say
// which logger it was: it applies to the next logger updated, whoever it is, until
// a write of those parts ends with success.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::core {

inline constexpr int kPartMain = 1;
inline constexpr int kPartNetFirm = 2;
inline constexpr int kPartWeb = 4;

class UnfinishedWrites {
public:
    // `folder`: where the records lie (platform::UserStateFolder()); empty: none can
    // be kept, every Mark fails.
    explicit UnfinishedWrites(std::string folder) : folder_(std::move(folder)) {}

    // The parts of the logger with `serial` whose write did not end, together with
    // those of an unidentified logger's record; 0 when none. Reads only: a missing
    // folder is not made.
    int Pending(std::uint32_t serial) const;
    // Adds `parts` to the logger's record (made private when missing). False with
    // `why` when it cannot be written.
    bool Mark(std::uint32_t serial, int parts, std::string* why);
    // Takes `parts` off the logger's record and off an unidentified logger's record
    // (a logger whose write has just ended with success no longer needs either); the
    // file goes when nothing is left. False with `why` when a file cannot be changed.
    bool Clear(std::uint32_t serial, int parts, std::string* why);

    // The record file of the logger with `serial`.
    std::string PathFor(std::uint32_t serial) const;

private:
    int Read(const std::string& path) const;
    bool Write(const std::string& path, int parts, std::string* why) const;

    std::string folder_;
};

// The lines of a record that names `parts`, and the parts that a record's text names
// (unknown lines are left out).
std::string UnfinishedPartsText(int parts);
int UnfinishedPartsOf(const std::string& text);

}  // namespace nimbra::core
