// Block programming and verify: 2 KiB blocks, each a command frame and eight
// 256-byte data frames; blank blocks are never sent.
#include "flashlib/FlashCore.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace nimbra::flash {
namespace {

using platform::Queue;

constexpr int kPollMs = 10;
constexpr int kFramesPerBlock = 8;
constexpr int kFrameBytes = 256;

bool Blank(const std::uint8_t* block) {
    return std::all_of(block, block + kBlockSize, [](std::uint8_t b) { return b == 0xFF; });
}

// Percent of block i out of n. An image whose blocks are all blank has n = 0;
// it then counts as if one block were used (values past 100, as trailing blank
// blocks give anyway) instead of dividing by zero.
int Percent(int i, int n) { return 100 * i / std::max(n, 1); }

// What tells programming from verify in the block loop: the command, the time a
// data frame's status may take, the closing status, and each step's own codes.
struct BlockCodes {
    std::uint8_t command;
    int readMs;        // status after each data frame
    bool finalStatus;  // programming has a closing status frame per block
    int cancel, commandSend, commandCheck, commandNak, dataSend, dataCheck, dataNak, finalCheck, finalNak;
};

constexpr BlockCodes kProgram{
    .command = 0x40,
    .readMs = 10000,
    .finalStatus = true,
    .cancel = kProgCancel,
    .commandSend = kProgCommandSendError,
    .commandCheck = kProgCommandCheckError,
    .commandNak = kProgCommandNak,
    .dataSend = kProgDataSendError,
    .dataCheck = kProgDataCheckError,
    .dataNak = kProgDataNak,
    .finalCheck = kProgFinalCheckError,
    .finalNak = kProgFinalNak,
};
constexpr BlockCodes kVerify{
    .command = 0x13,
    .readMs = 3000,
    .finalStatus = false,
    .cancel = kVerifyCancel,
    .commandSend = kVerifyCommandSendError,
    .commandCheck = kVerifyCommandCheckError,
    .commandNak = kVerifyCommandNak,
    .dataSend = kVerifyDataSendError,
    .dataCheck = kVerifyDataCheckError,
    .dataNak = kVerifyDataNak,
    .finalCheck = kVerifyOk,  // no closing status in verify
    .finalNak = kVerifyOk,
};

// Sends blocks 0..blocks-1 with their data frames. Returns the recorded code (0: none).
int SendBlocks(Line& port, const std::vector<std::uint8_t>& image, int blocks, int n, const BlockCodes& c,
               int* failedBlock, PercentObserver percent) {
    int recorded = 0;
    int at = -1;  // the block of the recorded code; the last one counts, like the code
    for (int i = 0; i < blocks; ++i) {
        const auto record = [&](int code) {
            recorded = code;
            at = i;
        };
        if (CancelRequested()) {
            record(c.cancel);
            break;
        }
        SetPercent(Percent(i, n));
        if (percent.call) percent.call(percent.context, Percent(i, n));
        const std::uint8_t* block = image.data() + static_cast<std::size_t>(i) * kBlockSize;
        if (Blank(block)) continue;

        port.Purge(Queue::Output);
        port.Purge(Queue::Input);
        std::uint8_t command[7];
        BlockCommand(c.command, i, command);
        if (SendFrame(port, SOH, ETX, command, 7) != kFrameSent) {
            record(c.commandSend);
            break;
        }
        std::uint8_t status[6] = {};
        port.Read(3000, status, 5, kPollMs);
        if (CheckFrame(status, 5) != kFrameValid) {
            record(c.commandCheck);
            break;
        }
        if (status[2] != ACK) {
            record(c.commandNak);
            break;
        }
        // A data-frame failure ends only this block; later blocks still start, and
        // the recorded code ends each of them after its first data frame.
        for (int k = 0; k < kFramesPerBlock; ++k) {
            const bool lastFrame = k == kFramesPerBlock - 1;
            if (SendFrame(port, STX, lastFrame ? ETX : ETB, block + k * kFrameBytes, kFrameBytes) != kFrameSent) {
                record(c.dataSend);
                break;
            }
            std::fill(std::begin(status), std::end(status), 0);
            port.Read(c.readMs, status, 6, kPollMs);
            if (CheckFrame(status, 6) != kFrameValid) {
                record(c.dataCheck);
                break;
            }
            if (status[2] != ACK || status[3] != ACK) {
                record(c.dataNak);
                break;
            }
            if (lastFrame && c.finalStatus) {
                std::fill(std::begin(status), std::end(status), 0);
                port.Read(1000, status, 5, kPollMs);
                if (CheckFrame(status, 5) != kFrameValid) {
                    record(c.finalCheck);
                    break;
                }
                if (status[2] != ACK) {
                    record(c.finalNak);
                    break;
                }
            }
            if (recorded != 0) break;
        }
    }
    if (failedBlock) *failedBlock = at;
    return recorded;
}

}  // namespace

std::size_t FlashLimitBytes(int flashSizeKB) {
    return flashSizeKB <= 0 ? 0 : static_cast<std::size_t>(flashSizeKB / 2) * kBlockSize;
}

ProgrammingCode CheckImageFile(const std::string& path, std::size_t limitBytes, std::string* reason) {
    platform::InputFile file;
    std::string ignored;
    if (!reason) reason = &ignored;
    if (!OpenRegularFile(path, &file, reason)) return kProgOpenError;
    if (file.Size() > limitBytes) {
        *reason = BaseName(path) + " holds " + std::to_string(file.Size()) + " bytes, more than the " +
                  std::to_string(limitBytes / 1024) + " KiB flash";
        return kProgBlockSizeError;
    }
    return kProgOk;
}

LoadCode LoadImage(const std::string& path, std::vector<std::uint8_t>* image) {
    platform::InputFile file;
    std::string reason;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (OpenRegularFile(path, &file, &reason)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!file.IsOpen()) return kLoadOpenError;
    // No flash is larger than the image space: never read more than that.
    if (file.Size() > kImageSpace) return kLoadOpenError;
    const std::size_t size = static_cast<std::size_t>(file.Size());
    const std::size_t rounded = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    try {
        image->assign(rounded, 0xFF);
    } catch (const std::bad_alloc&) {
        return kLoadNoMemory;
    }
    std::size_t done = 0;
    while (done < size) {
        const long long got = file.Read(image->data() + done, size - done);
        if (got <= 0) break;  // a file that shrank meanwhile: the rest stays blank
        done += static_cast<std::size_t>(got);
    }
    return kLoadOk;
}

int LastUsedBlocks(const std::vector<std::uint8_t>& image) {
    for (std::size_t b = image.size() / kBlockSize; b > 0; --b)
        if (!Blank(image.data() + (b - 1) * kBlockSize)) return static_cast<int>(b);
    return 0;
}

void BlockCommand(std::uint8_t code, int block, std::uint8_t out[7]) {
    const std::uint32_t start = static_cast<std::uint32_t>(block) * kBlockSize;
    const std::uint32_t end = start + kBlockSize - 1;
    out[0] = code;
    out[1] = static_cast<std::uint8_t>(start >> 16);
    out[2] = static_cast<std::uint8_t>(start >> 8);
    out[3] = static_cast<std::uint8_t>(start);
    out[4] = static_cast<std::uint8_t>(end >> 16);
    out[5] = static_cast<std::uint8_t>(end >> 8);
    out[6] = static_cast<std::uint8_t>(end);
}

// A load failure is the same code in both steps.
static_assert(int{kLoadOpenError} == kProgOpenError && int{kLoadOpenError} == kVerifyOpenError);
static_assert(int{kLoadNoMemory} == kProgMemoryError && int{kLoadNoMemory} == kVerifyMemoryError);

int Programming(Line& port, const std::string& imagePath, int flashSizeKB, int* failedBlock, PercentObserver percent) {
    if (failedBlock) *failedBlock = -1;
    std::vector<std::uint8_t> image;
    if (const LoadCode r = LoadImage(imagePath, &image); r != kLoadOk) return r;
    const int blocks = static_cast<int>(image.size() / kBlockSize);
    if (blocks > flashSizeKB / 2) return kProgBlockSizeError;
    const int n = LastUsedBlocks(image);
    const int recorded = SendBlocks(port, image, blocks, n, kProgram, failedBlock, percent);
    return recorded != 0 ? recorded : n;
}

VerifyCode Verify(Line& port, const std::string& imagePath, int n, int* failedBlock, PercentObserver percent) {
    if (failedBlock) *failedBlock = -1;
    std::vector<std::uint8_t> image;
    if (const LoadCode r = LoadImage(imagePath, &image); r != kLoadOk) return static_cast<VerifyCode>(r);
    if (n <= 0) return kVerifyOk;
    // The caller's n comes from programming the same file; never read past the image.
    const int blocks = std::min(n, static_cast<int>(image.size() / kBlockSize));
    return static_cast<VerifyCode>(SendBlocks(port, image, blocks, n, kVerify, failedBlock, percent));
}

}  // namespace nimbra::flash
