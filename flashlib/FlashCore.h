// Internals of the flash library: HEX conversion, boot-loader framing and steps,
// block programming and verify, port discovery and the update driver. The exports
// in Exports.cpp are thin wrappers around these.
#pragma once

#include "Files.h"
#include "Line.h"
#include "SerialPort.h"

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

// 0 HEX, 1 flat image, -1 neither (by the last three characters, any case).
int GetFirmwareFileKind(const std::string& path);
// The image file written for a HEX file: its last three characters replaced by "bin".
std::string ImagePathFor(const std::string& hexPath);

// Result codes beyond the classic -1..-9.
inline constexpr int kHexMalformed = -10;    // non-hex characters, too short, count not the record's length
inline constexpr int kHexNoData = -11;       // no data byte in the whole file
inline constexpr int kHexNoEof = -12;        // no end-of-file record: the file may be cut short
inline constexpr int kHexBeyondFlash = -13;  // data at or above the flash limit given
inline constexpr int kHexLineTooLong = -14;  // a line longer than kHexMaxLine characters
inline constexpr int kHexFileTooLarge = -15; // a file larger than kHexMaxFile bytes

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
    // Feeds one line (without its line end). Returns 0 or the conversion's error code
    // (-2..-8, kHexMalformed, kHexBeyondFlash); Detail() then says what was wrong.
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
// renamed over the old one) and returns the end position, or -1..-15. When the HEX
// file's folder does not let this user write (or lies under /usr), the image goes to
// CacheFolder()/<key of the HEX file's path>/ under the same name instead; -9 when
// neither place takes it. `imagePath` (when given) receives the image file written.
// On failure `reason` (when given) receives one English line naming the file, and
// the line where that applies.
int ConvertIntelHex(const std::string& hexPath, std::size_t flashLimit = kImageSpace, std::string* reason = nullptr,
                    std::string* imagePath = nullptr);
// ConvertIntelHex without writing anything: the same reading, checks and result,
// and instead of the image file a look at its place (a folder or device at the
// name: -9; a folder that takes no new file: the cache, where the update would put
// it). `imagePath` receives where the image would go. For a dry run.
int CheckIntelHex(const std::string& hexPath, std::size_t flashLimit, std::string* reason,
                  std::string* imagePath = nullptr);

// The last path component, for reasons that name an input file.
std::string BaseName(const std::string& path);

// Opens a firmware file for reading without blocking (a FIFO would block a plain
// open) and accepts only a regular file (not a FIFO, a device such as /dev/zero, or
// a folder): 0 with the file open, or -1 with `reason` naming it by its last path
// component.
int OpenRegularFile(const std::string& path, platform::InputFile* file, std::string* reason);

// ---- boot-loader framing ----------------------------------------------------------
inline constexpr std::uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, ETB = 0x17, ACK = 0x06;

inline constexpr int kMaxPayload = 256;
// Writes the frame (first, LEN, payload, SUM, last) and one zero byte into `out`
// (n + 5 bytes); returns the frame's length, n + 4.
int BuildFrame(std::uint8_t first, std::uint8_t last, const std::uint8_t* payload, int n, std::uint8_t* out);
int SendFrame(Line& port, std::uint8_t first, std::uint8_t last, const std::uint8_t* payload, int n);
int CheckFrame(const std::uint8_t* bytes, int expected);

// The bridge's output lines through the CP210x runtime.
int Latch(Line& port, unsigned short mask, unsigned short value);
// The latch write on an open port: the runtime's CP210xRT_WriteLatch. 0 done.
int SetBridgeGpio(platform::SerialPort& port, unsigned short mask, unsigned short latch);

int Programming_Mode(Line& port, bool enter);
// The leave's two latch writes alone (nothing purged): 0, -2 or -1 as the leave.
int LeaveBootModeLines(Line& port);
// 0 synchronised; -1, -2 a first 0x00 byte not sent; -3 a reset command not sent;
// -5 no answer in 16 attempts; kSynchroStopped a stop was asked for (CancelRequested)
// before an attempt, seen after the pump has run.
inline constexpr int kSynchroStopped = -6;
int Reset_Synchro(Line& port, bool first);
int Change_BaudRate(Line& port);
int Silicon_Signature(Line& port);
int Erace_Flash(Line& port);

// Log texts of the steps for their codes.
const char* ProgrammingModeText(int code);
const char* ResetSynchroText(int code);
const char* ChangeBaudRateText(int code);
const char* SiliconSignatureText(int code);
const char* EraceFlashText(int code);
const char* ProgrammingText(int code);
const char* VerifyText(int code);

// ---- block programming and verify -----------------------------------------------
// Loads the image file into a buffer rounded up to whole blocks (tail 0xFF). Only a
// regular file, opened without blocking, of at most kImageSpace bytes: else -1.
// -2 no memory.
int LoadImage(const std::string& path, std::vector<std::uint8_t>* image);
// The checks programming makes of a flat image file, made before the target is
// touched: 0; -1 it cannot be opened or is not a regular file; -3 it holds more than
// `limitBytes`. `reason` receives one English line naming the file.
int CheckImageFile(const std::string& path, std::size_t limitBytes, std::string* reason);
// The bytes a flash of flashSizeKB holds in whole blocks (what Programming accepts).
std::size_t FlashLimitBytes(int flashSizeKB);
// One more than the last non-blank block; 0 when all are blank.
int LastUsedBlocks(const std::vector<std::uint8_t>& image);
// Command payload (7 bytes) for block i: code, start and end address, MSB first.
void BlockCommand(std::uint8_t code, int block, std::uint8_t out[7]);

// `failedBlock` (when given) receives the block at which the recorded code was
// recorded, -1 when none was.
// `percent` is told each block's percent value as SetPercent writes it.
int Programming(Line& port, const std::string& imagePath, int flashSizeKB, int* failedBlock = nullptr,
                PercentObserver percent = {});
int Verify(Line& port, const std::string& imagePath, int n, int* failedBlock = nullptr, PercentObserver percent = {});

// ---- discovery and identity -------------------------------------------------------
inline constexpr std::uint16_t kVendorId = 0x2a7c;
inline constexpr std::uint16_t kDefaultProductId = 0x0d3b;

// Flags COM(k+1) in flags[k] for every port of the bridge named by "vvvv-pppp".
// 0 after a walk, -2 malformed identity text, -3 nothing of that identity known.
int FindUsbComPorts(const std::string& identityText, std::uint8_t flags[256]);
int ComTable(std::uint16_t productId, std::uint16_t* table);

// Checks the bridge on an open port; on failure closes it and appends the line.
// `found` (when given) receives what the bridge reported, for the reason.
int CheckBridgeIdentity(platform::SerialPort& port, const char* product, const char* serial, std::string* log,
                        std::string* found = nullptr);

// ---- driver -----------------------------------------------------------------------
// The texts are UTF-8; `callerPathBytes` is the path's length as the caller passed
// it (in the caller's code page), which the 260-byte limit measures.
int RunUpdate(const char* firmwarePath, std::size_t callerPathBytes, int port, const char* productString,
              const char* serialNumber, int flashSizeKB, int verify);
int ResetLine(int port, int mask, int level);

}  // namespace nimbra::flash
