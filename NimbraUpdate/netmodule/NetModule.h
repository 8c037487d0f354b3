// The network-module transfer: the worker thread that rewrites the module's
// firmware and web content over the USB virtual serial link, and its pieces.
//
// The worker reports only through the shared state of Globals.h: g_netStep, the
// progress pair in g_mainDialog, g_lastErrorText, and g_netResult, which it
// stores last with release ordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "maker/KorvatSarnUsbSerialEx.h"
#include "netmodule/NetWorkerSettings.h"

namespace nimbra::net {

using NetLink = KorvatSarnUsbSerialEx_Handle;

// Thread procedure. `parameter` is the image number: 809 selects Nimbra_809.imf,
// anything else Nimbra_810.imf. Returns 0 on every path.
unsigned int IChipFirmUpdateThread(std::intptr_t parameter, const NetWorkerSettings& settings = {});

// Waits for the module's prompt '>' on an open link: 0 seen, -1 not seen in 60 polls.
int WaitPrompt(NetLink link);

// Sends the firmware image at `imagePath` as data records. 0 every record answered, -1 failure.
// An image that does not open puts the OS's reason in `openProblem` (when given).
int IChipSend(NetLink link, const std::string& imagePath, std::string* openProblem = nullptr);

// Sends the web-content image named by g_webImagePath. 0 or -1 likewise.
int WebSendFirm(NetLink link, std::string* openProblem = nullptr);

// The record header "D %x,%x:" for `dataBytes` bytes at `address` (the count goes
// halved). Writes at most `size` bytes including the terminator; returns the
// header's length.
int FormatRecordHeader(char* buffer, std::size_t size, std::uint32_t address, int dataBytes);

// Where the firmware image's load address word sits, and the shortest image that holds it.
inline constexpr std::size_t kLoadAddressOffset = 80;
inline constexpr std::size_t kMinFirmImageBytes = kLoadAddressOffset + 4;
// The shortest image of any kind: one record's 16-bit word.
inline constexpr std::size_t kMinNetImageBytes = 2;

// The module's memory as the transfer addresses it: the firmware image must end
// at or below the web content's fixed load address, the web content within the
// module's area. No image can be larger than the whole area.
inline constexpr std::uint32_t kWebLoadAddress = 0x100F0000;
inline constexpr std::uint32_t kNetAreaStart = 0x10000000;
inline constexpr std::uint32_t kNetAreaEnd = 0x10200000;
inline constexpr std::size_t kMaxNetImageBytes = kNetAreaEnd - kNetAreaStart;

enum class NetImageKind { Firmware, Web };

struct NetImage {
    std::string bytes;
    std::uint32_t loadAddress = 0;  // of the first byte
};

// Reads an image and checks that it can be sent whole before anything is erased:
// a regular file (opened without blocking), not empty nor shorter than one record
// (kMinNetImageBytes), at most kMaxNetImageBytes,
// and every record inside the module's area (no wrap past 0xFFFFFFFF; firmware
// ending at or below kWebLoadAddress; web content ending at or below kNetAreaEnd).
//  0 loaded;
// -1 the file does not open: `failureText` is message 1200 (firmware) or 1201 (web),
//    and `openProblem` (when given) the file with the OS's reason, "<path>: <why>"
//    (the failure text is the catalogue's alone; a window adds this to it);
// -2 refused: `failureText` is that message, the file's path and the reason.
int LoadNetImage(const std::string& path, NetImageKind kind, NetImage& image, std::string& failureText,
                 std::string* openProblem = nullptr);

// One image read and checked as the worker does before anything reaches the
// module: 0, or -1 with `failure` the text the worker would show (message 1200 or
// 1201, the path and the reason; for a file that does not open, the path and the
// OS's reason are added to the bare message).
int CheckNetImage(const std::string& path, NetImageKind kind, std::string& failure);

// The images an update of `updateType` will send from `folder`, checked as above:
// the firmware image (bit 2; a negative type, the recovery, both) by
// ChooseNetImageNo(imageNo, serial), then the web content (bit 4), "Nimbra.img".
// 0, or -1 with `failure` the first image's text. The update sequence asks before
// the main firmware is erased.
int CheckNetImages(const std::string& folder, int updateType, int imageNo, std::uint32_t serial,
                   std::string& failure);
// The firmware image's path in `folder` for image number `imageNo` (809 or another).
std::string NetFirmImagePath(const std::string& folder, int imageNo);

// The firmware image number for a run started with `parameter`: 0 (not chosen, the
// recovery path) follows the serial rule when the serial number is known; else 809
// selects 809 and anything else 810. Front ends that name the image before the
// run use it too; the worker logs the choice when it was not given.
int ChooseNetImageNo(std::intptr_t parameter, std::uint32_t serial);

// Front ends start the worker with this, with the settings of its run (copied);
// the thread is kept so that it can be joined. A run still under way from an
// earlier start is joined first. 0 started; -1 no thread could be made (the run is
// then failed with a text).
int StartIChipWorker(int imageNo, const NetWorkerSettings& settings);

// Joins the worker if one was started and not joined yet; returns at once otherwise.
// The program calls it before it exits, tests after every run.
void WaitIChipWorker();

}  // namespace nimbra::net
