// The update-management file "UpDateMng.txt" beside the program, and the policy
// that turns the logger's versions into an UpdateType.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "common/Globals.h"

namespace nimbra::device {

inline constexpr const char* kUpDateMngFileName = "UpDateMng.txt";

// UpdateType bits.
inline constexpr int kUpdateMainFirm = 1;
inline constexpr int kUpdateNetFirm = 2;
inline constexpr int kUpdateWeb = 4;

// `folder` + "/UpDateMng.txt".
std::string UpDateMngPath(const std::string& folder);

// The file is a few short lines: anything beyond these caps is no update-management
// file and is refused before it can take time or memory.
inline constexpr std::size_t kUpDateMngMaxBytes = 64 * 1024;
inline constexpr std::size_t kUpDateMngMaxLine = 1024;

// The dialog caption: message 500 followed by the last "#T#" value in brackets;
// empty when the file cannot be opened.
std::string ReadUpDateMngTitle(const std::string& path);

// Reads "#F#", "#N#", "#P#", "#W#" into the dialog's file values (the first of them
// that a line contains decides; the last such line wins).
//  0 read;
// -1 the file cannot be opened (nothing changed: by the version policy, every part whose
//    version the logger reports is then rewritten);
// -2 the file is there but refused (not a regular file, over a cap, a line too
//    long, unreadable, or not one line holding one of the four keys: an empty,
//    UTF-16 or garbled file): all four values become "OFF", so that a file nobody can
//    trust rewrites nothing, and the reason is logged naming the file.
int ReadUpDateMng(DialogData& dlg, const std::string& path);

// The same readers on a stream of the file's bytes, with the same caps (a refused
// stream gives the empty caption, and "OFF" values).
std::string ReadUpDateMngTitleFrom(std::istream& in);
void ReadUpDateMngFrom(std::istream& in, DialogData& dlg);

// Loggers whose serial number has its low 16 bits below 0x1000 take the
// network-module version of "#N#", the others that of "#P#".
bool TakesNetVerN(std::uint32_t serial);
// The network-module version UpDateMng.txt asks of the logger with `serial`.
const std::string& FileNetVerFor(const DialogData& dlg, std::uint32_t serial);

// The image number the serial rule gives a logger: low 16 bits below 0x1000 809;
// else 810 when bits 17..23 read 0x39 or 0x3B, 809 otherwise.
int NetImageNoForSerial(std::uint32_t serial);

// Bits 1/2/4 from the file values against m_devFirmVer / m_devNetVer; sets
// m_netImageNo (809 or 810) when bit 2 is added.
int DecideUpdateType(DialogData& dlg, std::uint32_t serial);

}  // namespace nimbra::device
