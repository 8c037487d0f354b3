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

#include "KorvatSarnUsbSerialEx.h"

namespace nimbra {

using NetLink = KorvatSarnUsbSerialEx_Handle;

// Thread procedure. `parameter` is the image number: 809 selects Nimbra_809.imf,
// anything else Nimbra_810.imf. Returns 0 on every path.
unsigned int IChipFirmUpdateThread(std::intptr_t parameter);

// Waits for the module's prompt '>' on an open link: 0 seen, -1 not seen in 60 polls.
int WaitPrompt(NetLink link);

// Sends the firmware image at `imagePath` as data records. 0 every record answered, -1 failure.
int IChipSend(NetLink link, const std::string& imagePath);

// Sends the web-content image named by g_webImagePath. 0 or -1 likewise.
int WebSendFirm(NetLink link);

// The record header "D %x,%x:" for `dataBytes` bytes at `address` (the count goes
// halved). Writes at most `size` bytes including the terminator; returns the
// header's length.
int FormatRecordHeader(char* buffer, std::size_t size, std::uint32_t address, int dataBytes);

// Where the firmware image's load address word sits, and the shortest image that holds it.
inline constexpr std::size_t kLoadAddressOffset = 80;
inline constexpr std::size_t kMinFirmImageBytes = kLoadAddressOffset + 4;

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
// a regular file (opened without blocking), not empty, at most kMaxNetImageBytes,
// and every record inside the module's area (no wrap past 0xFFFFFFFF; firmware
// ending at or below kWebLoadAddress; web content ending at or below kNetAreaEnd).
//  0 loaded;
// -1 the file does not open: `failureText` is message 1200 (firmware) or 1201 (web);
// -2 refused: `failureText` is that message, the file's path and the reason.
int LoadNetImage(const std::string& path, NetImageKind kind, NetImage& image, std::string& failureText);

// The image file that did not open (result -1 above) since the worker last
// started, with the OS's reason: "<path>: <why>"; empty when every file opened.
// The failure text of -1 is the catalogue's alone; a window adds this to it.
std::string NetImageOpenProblem();
void SetNetImageOpenProblem(const std::string& problem);

// The images an update of `updateType` will send, read and checked as the worker
// does before anything reaches the module: the firmware image (bit 2; a negative
// type, the recovery, both) by ChooseNetImageNo(imageNo, serial) from the worker's
// image folder, the web content (bit 4) from g_webImagePath. 0, or -1 with `failure`
// the text the worker would show (message 1200 or 1201, the path and the reason;
// for a file that does not open, the path is added to the bare message).
// The update sequence asks before the main firmware is erased.
int CheckNetImages(int updateType, int imageNo, std::uint32_t serial, std::string& failure);
// The firmware image's path for image number `imageNo` (809 or another): the
// worker's image folder, else the program's folder.
std::string NetFirmImagePath(int imageNo);

// The firmware image number for a run started with `parameter`: 0 (not chosen, the
// recovery path) follows the serial rule when the serial number is known; else 809
// selects 809 and anything else 810. Front ends that name the image before the
// run use it too; the worker logs the choice when it was not given.
int ChooseNetImageNo(std::intptr_t parameter, std::uint32_t serial);

// Front ends start the worker with this; the thread is kept so that it can be
// joined. A run still under way from an earlier start is joined first.
// 0 started; -1 no thread could be made (the run is then failed with a text).
int StartIChipWorker(int imageNo);

// Joins the worker if one was started and not joined yet; returns at once otherwise.
// The program calls it before it exits, tests after every run.
void WaitIChipWorker();

// Called on the worker's thread each time it sets g_netStep (after the store).
using NetStepObserver = void (*)(int step, void* context);

// Settings that tests change; the defaults are the product's. Set them while no
// worker runs (starting the thread publishes them to it).
struct NetWorkerSettings {
    std::string imageFolder;          // where the .imf files lie; empty: the program's folder
    int erasePauseMs = 10000;         // pause between the erase prompt and the first record
    int markerWaitMs = 80000;         // how long the start marker "$$$" may take
    NetStepObserver stepObserver = nullptr;
    void* stepObserverContext = nullptr;
};
void SetNetWorkerSettings(const NetWorkerSettings& settings);
NetWorkerSettings GetNetWorkerSettings();

}  // namespace nimbra
