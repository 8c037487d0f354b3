// Internals of the flash library: HEX conversion, boot-loader framing and steps,
// block programming and verify, port discovery and the update driver. The exports
// in Exports.cpp are thin wrappers around these.
#pragma once

#include "platform/Files.h"
#include "flashlib/KorvatSarnUpdate.h"
#include "flashlib/Line.h"
#include "platform/SerialPort.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::flash {

// ---- per-thread status ----------------------------------------------------------
struct UpdateStatus {
    int step = 0;
    int percent = 0;
    int cancel = 0;
    // Why the thread's last run failed, in English words on one line; empty after
    // success (KorvatSarnUpdate_GetLastReason).
    std::string reason;
};
// Sets the calling thread's reason (when it has a record), with control characters
// shown as '?' so that it stays one line whatever a file name or a bridge holds.
void SetReason(const std::string& text);
// Copies the calling thread's reason, NUL-terminated and cut to `size` on a
// character boundary; the length copied, or -1 when the thread has no record.
int CopyReason(char* buffer, int size);
// The calling thread's record; nullptr when it has none (and `create` is false or
// memory ran out). Freed when the thread ends.
UpdateStatus* ThreadStatus(bool create);
// True when a stop was asked for the calling thread's run (KorvatSarnUpdate_Cancel).
bool CancelRequested();
// Writes the calling thread's `percent` (when it has a record).
void SetPercent(int value);
// Told every percent value that programming and verify give, also those that no
// write follows (blank blocks); tracing and tests pass one in.
struct PercentObserver {
    void (*call)(void* context, int percent) = nullptr;
    void* context = nullptr;
};

// ---- Intel HEX ------------------------------------------------------------------
inline constexpr std::size_t kImageSpace = 0x200000;
inline constexpr std::size_t kBlockSize = 2048;

// What a firmware file is, by the last three characters of its name (any case).
enum FileKind : int { kFileHex = 0, kFileImage = 1, kFileUnknown = -1 };
FileKind GetFirmwareFileKind(const std::string& path);
// The image file written for a HEX file: its last three characters replaced by "bin".
std::string ImagePathFor(const std::string& hexPath);

// The conversion's failures; the run log shows the number ("INTEL HEX FILE CONVERT
// ERR(n)"), so the values stay as they are.
enum HexCode : int {
    kHexUnreadable = -1,        // cannot be opened or read, or not a regular file
    kHexBadChecksum = -2,
    kHexOutsideImage = -3,      // data outside the 2 MiB image space
    kHexSegmentCount = -4,      // extended segment address record of the wrong length
    kHexStartSegmentCount = -5, // start segment address record of the wrong length
    kHexLinearCount = -6,       // extended linear address record of the wrong length
    kHexStartLinearCount = -7,  // start linear address record of the wrong length
    kHexUnknownType = -8,
    kHexImageNotWritten = -9,   // neither beside the HEX file nor in the cache (or no memory)
    kHexMalformed = -10,        // non-hex characters, too short, count not the record's length
    kHexNoData = -11,           // no data byte in the whole file
    kHexNoEof = -12,            // no end-of-file record: the file may be cut short
    kHexBeyondFlash = -13,      // data at or above the flash limit given
    kHexLineTooLong = -14,      // a line longer than kHexMaxLine characters
    kHexFileTooLarge = -15,     // a file larger than kHexMaxFile bytes
};

// The longest record: colon, count, address, type, 255 data bytes and the checksum.
inline constexpr std::size_t kHexMaxLine = 521;
// Twice a file that fills the whole 2 MiB image with one-byte records (15 characters
// a byte with CR LF): no real HEX file comes near it.
inline constexpr std::size_t kHexMaxFile = 64u << 20;

// The image of a HEX file: kImageSpace bytes, 0xFF where no record writes. Memory
// is taken in 64 KiB chunks as records reach them, so a small image stays small.
class HexImage {
public:
    static constexpr std::size_t kChunk = 64 * 1024;
    // Data at or above `flashLimit` (but inside the image space) is refused with
    // kHexBeyondFlash.
    explicit HexImage(std::size_t flashLimit = kImageSpace) : limit_(flashLimit) {}
    // Feeds one line (without its line end). Returns 0 or a HexCode (kHexBadChecksum
    // .. kHexUnknownType, kHexMalformed, kHexBeyondFlash, kHexLineTooLong); Detail()
    // then says what was wrong.
    int Line(const char* text, std::size_t length);
    // After the last line: the end position (just behind the highest byte written),
    // or kHexNoData, kHexNoEof.
    int Finish() const;
    // Chunk i (kChunk bytes), or nullptr when no record reached it (all 0xFF).
    const std::uint8_t* Chunk(std::size_t i) const { return chunks_[i].get(); }
    const std::string& Detail() const { return detail_; }

private:
    void Store(std::size_t address, const std::uint8_t* data, std::size_t count);
    int Fail(int code, std::string detail);
    std::unique_ptr<std::uint8_t[]> chunks_[kImageSpace / kChunk];
    std::size_t limit_;
    std::uint32_t base_ = 0;
    std::size_t high_ = 0;
    bool anyData_ = false;
    bool sawEof_ = false;
    std::string detail_;
};

// Reads the HEX file (a regular file only, opened without blocking; lines and the
// whole file capped), writes the image file beside it (atomically: a temporary file
// renamed over the old one) and returns the end position, or a HexCode. When the HEX
// file's folder does not let this user write (or lies under /usr), the image goes to
// CacheFolder()/<key of the HEX file's path>/ under the same name instead;
// kHexImageNotWritten when neither place takes it. `imagePath` (when given) receives the image file written.
// On failure `reason` (when given) receives one English line naming the file, and
// the line where that applies.
int ConvertIntelHex(const std::string& hexPath, std::size_t flashLimit = kImageSpace, std::string* reason = nullptr,
                    std::string* imagePath = nullptr);
// ConvertIntelHex without writing anything: the same reading, checks and result,
// and instead of the image file a look at its place (a folder or device at the
// name: kHexImageNotWritten; a folder that takes no new file: the cache, where the update would put
// it). `imagePath` receives where the image would go. For a dry run.
int CheckIntelHex(const std::string& hexPath, std::size_t flashLimit, std::string* reason,
                  std::string* imagePath = nullptr);

// The last path component, for reasons that name an input file.
std::string BaseName(const std::string& path);

// Opens a firmware file for reading without blocking (a FIFO would block a plain
// open) and accepts only a regular file (not a FIFO, a device such as /dev/zero, or
// a folder): true with the file open, or false with `reason` naming it by its last
// path component.
bool OpenRegularFile(const std::string& path, platform::InputFile* file, std::string* reason);

// ---- boot-loader framing ----------------------------------------------------------
inline constexpr std::uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, ETB = 0x17, ACK = 0x06;

inline constexpr int kMaxPayload = 256;
// Writes the frame (first, LEN, payload, SUM, last) and one zero byte into `out`
// (n + 5 bytes); returns the frame's length, n + 4.
int BuildFrame(std::uint8_t first, std::uint8_t last, const std::uint8_t* payload, int n, std::uint8_t* out);
// Writes the frame (WriteComPort) and reads its echo back: kFrameSent, or
// kFrameNotSent when the write fails (or n is not 1..256).
enum SendCode : int { kFrameSent = 0, kFrameNotSent = -1 };
SendCode SendFrame(Line& port, std::uint8_t first, std::uint8_t last, const std::uint8_t* payload, int n);
// A received frame against the length expected, tested in this order.
enum FrameCheck : int {
    kFrameValid = 0,
    kFrameNoStx = -1,       // first byte not STX
    kFrameWrongLength = -2, // the expected length is not LEN + 4
    kFrameBadSum = -3,
    kFrameNoEtx = -4,       // last byte not ETX
};
FrameCheck CheckFrame(const std::uint8_t* bytes, int expected);

// The bridge's output lines through the CP210x runtime.
int Latch(Line& port, unsigned short mask, unsigned short value);
// The latch write on an open port: the runtime's CP210xRT_WriteLatch. 0 done.
int SetBridgeGpio(platform::SerialPort& port, unsigned short mask, unsigned short latch);

// ---- the control steps and their codes ------------------------------------------
// Each step reports with small codes of its own (0 success); the driver turns each
// into one run-log line, one reason and one result of the run (StepTexts.cpp). A
// code that a step's table names *Stopped is the driver's: a stop asked for before
// that step (Reset_Synchro also returns it itself).

// Programming_Mode: a latch write failed (which one), or no announcement byte.
enum ModeCode : int {
    kModeOk = 0,
    kModeResetError = -1,   // reset held (latch 0)
    kModeSetError = -2,     // boot line set (latch 2)
    kModeReleaseError = -3, // reset released (latch 3)
    kModeAckError = -5,     // no single 0x00 after the release
};
ModeCode Programming_Mode(Line& port, bool enter);
// The leave's two latch writes alone (nothing purged): kModeOk, kModeSetError or
// kModeResetError as the leave.
ModeCode LeaveBootModeLines(Line& port);

enum SynchroCode : int {
    kSynchroOk = 0,
    kSynchroZero1Error = -1, // the first bare 0x00 not sent
    kSynchroZero2Error = -2, // the second bare 0x00 not sent
    kSynchroSendError = -3,  // a reset command not sent
    kSynchroFail = -5,       // no acceptance in 16 attempts
    kSynchroStopped = -6,    // a stop (CancelRequested) seen before an attempt, after the pump ran
};
SynchroCode Reset_Synchro(Line& port, bool first);

enum BaudRateCode : int { kBaudRateOk = 0, kBaudRateSendError = -2, kBaudRateStopped = -6 };
BaudRateCode Change_BaudRate(Line& port);

// Silicon_Signature and Erace_Flash: one command frame and its status.
enum CommandCode : int {
    kCommandOk = 0,
    kCommandSendError = -1,
    kCommandCheckError = -3, // the status frame invalid (or missing)
    kCommandNak = -4,
    kCommandStopped = -6,
};
CommandCode Silicon_Signature(Line& port);
CommandCode Erace_Flash(Line& port);  // spelled so in the run log, which readers match; kept

// ---- block programming and verify -----------------------------------------------
// Programming's failures (success is the count of blocks used, 0 or more).
enum ProgrammingCode : int {
    kProgOk = 0,
    kProgOpenError = -1,         // the image file cannot be opened
    kProgMemoryError = -2,       // no memory for the image
    kProgBlockSizeError = -3,    // more blocks than the flash holds
    kProgCommandSendError = -4,
    kProgCommandCheckError = -6, // the status after the command invalid
    kProgCommandNak = -7,
    kProgDataSendError = -8,
    kProgFinalCheckError = -9,   // the block's final status invalid
    kProgDataCheckError = -10,   // the status after a data frame invalid
    kProgDataNak = -11,
    kProgFinalNak = -12,
    kProgCancel = -13,
};
enum VerifyCode : int {
    kVerifyOk = 0,
    kVerifyOpenError = -1,
    kVerifyMemoryError = -2,
    kVerifyCommandSendError = -3,
    kVerifyCommandCheckError = -5,
    kVerifyCommandNak = -6,
    kVerifyDataSendError = -7,
    kVerifyDataCheckError = -9,
    kVerifyDataNak = -10, // the target's content differs
    kVerifyCancel = -11,
};

// Loads the image file into a buffer rounded up to whole blocks (tail 0xFF). Only a
// regular file, opened without blocking, of at most kImageSpace bytes. The codes are
// those of both steps (kProgOpenError == kVerifyOpenError, ...).
enum LoadCode : int { kLoadOk = 0, kLoadOpenError = -1, kLoadNoMemory = -2 };
LoadCode LoadImage(const std::string& path, std::vector<std::uint8_t>* image);
// The checks programming makes of a flat image file, made before the target is
// touched: kProgOk; kProgOpenError it cannot be opened or is not a regular file;
// kProgBlockSizeError it holds more than `limitBytes`. `reason` receives one English
// line naming the file.
ProgrammingCode CheckImageFile(const std::string& path, std::size_t limitBytes, std::string* reason);
// The bytes a flash of flashSizeKB holds in whole blocks (what Programming accepts).
std::size_t FlashLimitBytes(int flashSizeKB);
// One more than the last non-blank block; 0 when all are blank.
int LastUsedBlocks(const std::vector<std::uint8_t>& image);
// Command payload (7 bytes) for block i: code, start and end address, MSB first.
void BlockCommand(std::uint8_t code, int block, std::uint8_t out[7]);

// Programming: the blocks used (N, 0 or more) or a ProgrammingCode. Verify: a
// VerifyCode. `failedBlock` (when given) receives the block at which the code was
// recorded, -1 when none was.
// `percent` is told each block's percent value as SetPercent writes it.
int Programming(Line& port, const std::string& imagePath, int flashSizeKB, int* failedBlock = nullptr,
                PercentObserver percent = {});
VerifyCode Verify(Line& port, const std::string& imagePath, int n, int* failedBlock = nullptr,
                  PercentObserver percent = {});

// ---- run-log lines and reasons ----------------------------------------------------
// One row per code of a step: the run log's line, and the reason the run gives
// (KorvatSarnUpdate_GetLastReason), where {step}, {baud}, {block} and {image} stand
// for what StepReason fills in. A code the table lacks reads as its last row.
struct StepText {
    int code;
    const char* log;
    const char* reason;
};
enum class StepTable { ModeEnter, ModeLeave, Synchro, BaudRate, Signature, Erase, Programming, Verify };
const StepText& FindStepText(StepTable table, int code);
struct ReasonFields {
    int step = 0;
    const char* baud = "";
    int block = -1;
    std::string image{};
};
std::string StepReason(const StepText& row, const ReasonFields& fields);
// What the run was doing when it ended with `result` (a KorvatSarnUpdate_Result), for
// the reason of a failure of the library's own making: "the erase", "programming".
const char* StageName(int result);

// ---- discovery and identity -------------------------------------------------------
inline constexpr std::uint16_t kVendorId = 0x2a7c;
inline constexpr std::uint16_t kDefaultProductId = 0x0d3b;

// Flags COM(k+1) in flags[k] for every port of the bridge named by "vvvv-pppp".
enum FindCode : int { kFindOk = 0, kFindMalformed = -2, kFindNothingKnown = -3 };
FindCode FindUsbComPorts(const std::string& identityText, std::uint8_t flags[256]);
// The ComTable exports: the count of ports that opened, or
// KORVATSARNUPDATE_NO_BRIDGE_KNOWN (the table untouched).
int ComTable(std::uint16_t productId, std::uint16_t* table);

// Checks the bridge on an open port: KORVATSARNUPDATE_OK, or PRODUCT_UNREADABLE,
// SERIAL_UNREADABLE, WRONG_BRIDGE with the port closed and the line appended.
// `found` (when given) receives what the bridge reported, for the reason.
int CheckBridgeIdentity(platform::SerialPort& port, const char* product, const char* serial, std::string* log,
                        std::string* found = nullptr);

// ---- driver -----------------------------------------------------------------------
// The texts are UTF-8; `callerPathBytes` is the path's length as the caller passed
// it (in the caller's code page), which the 260-byte limit measures. Results are
// KorvatSarnUpdate_Result.
int RunUpdate(const char* firmwarePath, std::size_t callerPathBytes, int port, const char* productString,
              const char* serialNumber, int flashSizeKB, int verify);
int ResetLine(int port, int mask, int level);

}  // namespace nimbra::flash
