// Data records to the network module and the prompt poll between them.
#include <cstdio>
#include <cstring>

#include "common/AppHelpers.h"
#include "common/DialogView.h"
#include "common/Globals.h"
#include "netmodule/NetModule.h"
#include "device/RegularFile.h"
#include "device/UpDateMng.h"

using namespace nimbra::device;

namespace nimbra::net {

namespace {

constexpr int kPromptPolls = 60;
constexpr int kPromptWaitMs = 50;
constexpr int kPromptPollMs = 5;
constexpr unsigned char kPrompt = '>';
// Poke for the prompt; the zero after it keeps the buffer terminated for the layer.
constexpr unsigned char kPoke[2] = {'\r', 0};

constexpr int kRecordData = 2048;
constexpr int kHeaderBuffer = 64;
constexpr std::uint32_t kLoadAddressMask = ~std::uint32_t{0xFFF};

constexpr int kMsgFirmOpen = 1200;
constexpr int kMsgWebOpen = 1201;

struct ImageKind {
    NetImageKind kind;
    const char* promptErrorText;
};
constexpr ImageKind kFirmImage{NetImageKind::Firmware, "[iChip Send] Prompt Error"};
constexpr ImageKind kWebImage{NetImageKind::Web, "[Web Send Firm] Prompt Error"};

std::uint32_t LittleEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::string Hex32(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Why the image cannot be sent whole into its place, or empty when it can.
std::string AreaProblem(const NetImage& image, NetImageKind kind) {
    const std::size_t length = image.bytes.size();
    if (length == 0) return "empty";
    // A record carries 16-bit words: a lone byte would go out as a record of none.
    if (length < kMinNetImageBytes) return std::to_string(length) + " byte, too short for one record";
    if (kind == NetImageKind::Firmware && length < kMinFirmImageBytes) {
        return std::to_string(length) + " bytes, too short to hold its load address";
    }
    const std::uint64_t end = std::uint64_t{image.loadAddress} + length;
    if (end > 0x100000000ULL) {
        return "load address " + Hex32(image.loadAddress) + " with " + std::to_string(length) +
               " bytes wraps past 0xFFFFFFFF";
    }
    if (kind == NetImageKind::Firmware && end > kWebLoadAddress) {
        return "loaded at " + Hex32(image.loadAddress) + " it ends at " + Hex32(end) +
               ", over the web content from " + Hex32(kWebLoadAddress);
    }
    if (kind == NetImageKind::Web && end > kNetAreaEnd) {
        return std::to_string(length) + " bytes end at " + Hex32(end) + ", beyond the module's area (" +
               Hex32(kNetAreaEnd) + ")";
    }
    return {};
}

int SendImage(NetLink link, const std::string& path, const ImageKind& kind, std::string* openProblem) {
    DialogData& dlg = *g_mainDialog;

    // Checked again here, not only before the erase: the file is read anew and must
    // still be one that fits. Its failure text replaces whatever an earlier step left.
    NetImage image;
    std::string failure;
    if (LoadNetImage(path, kind.kind, image, failure, openProblem) != 0) {
        g_lastErrorText = failure;
        WriteLog(failure);
        ShowBox(failure, BoxStyle::Ok);
        return -1;
    }
    const int total = static_cast<int>(image.bytes.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.bytes.data());
    std::uint32_t address = image.loadAddress;

    KorvatSarnUsbSerialEx_FlushComm(link, 0);
    KorvatSarnUsbSerialEx_FlushComm(link, 1);

    dlg.m_progressTotal.store(total);
    int sent = 0;
    int remaining = total;
    // Header and data leave in one write; one spare zero byte keeps the buffer terminated.
    unsigned char record[kHeaderBuffer + kRecordData + 1];
    while (remaining > 0) {
        const int n = remaining < kRecordData ? remaining : kRecordData;
        const int headerLength =
            FormatRecordHeader(reinterpret_cast<char*>(record), kHeaderBuffer, address, n);
        std::memcpy(record + headerLength, bytes + sent, static_cast<std::size_t>(n));
        record[headerLength + n] = 0;
        // The write's result is the maker's to define (one library gives the count,
        // another 0): it is not read. The module answers a record it took with its
        // prompt; one it did not take shows as the prompt that does not come.
        KorvatSarnUsbSerialEx_WriteComm(link, record, headerLength + n);
        if (WaitPrompt(link) == -1) {
            g_lastErrorText = kind.promptErrorText;
            WriteLog(kind.promptErrorText);
            return -1;
        }
        address += static_cast<std::uint32_t>(n);
        sent += n;
        remaining -= n;
        dlg.m_progressDone.store(sent);
    }
    return 0;
}

}  // namespace

int FormatRecordHeader(char* buffer, std::size_t size, std::uint32_t address, int dataBytes) {
    int n = std::snprintf(buffer, size, "D %x,%x:", static_cast<unsigned>(address), static_cast<unsigned>(dataBytes / 2));
    if (n < 0) return 0;
    return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

int WaitPrompt(NetLink link) {
    // Prompts left over from earlier pokes must not answer this request.
    KorvatSarnUsbSerialEx_FlushComm(link, 1);
    for (int poll = 0; poll < kPromptPolls; ++poll) {
        unsigned char buffer[64] = {};
        KorvatSarnUsbSerialEx_ReadCommWait(link, kPromptWaitMs, buffer, 1, kPromptPollMs);
        if (buffer[0] == kPrompt) return 0;
        KorvatSarnUsbSerialEx_FlushComm(link, 0);
        KorvatSarnUsbSerialEx_WriteComm(link, kPoke, 1);
    }
    return -1;
}

int LoadNetImage(const std::string& path, NetImageKind kind, NetImage& image, std::string& failureText,
                 std::string* openProblem) {
    image = NetImage{};
    const std::string message = LoadMessage(kind == NetImageKind::Firmware ? kMsgFirmOpen : kMsgWebOpen);
    const RegularFileResult r = ReadRegularFile(path, kMaxNetImageBytes, image.bytes);
    if (r.status == RegularFileRead::CannotOpen) {
        failureText = message;
        if (openProblem) *openProblem = path + ": " + r.reason;
        return -1;
    }
    std::string problem = r.reason;
    if (r.status == RegularFileRead::Ok) {
        if (kind == NetImageKind::Web) image.loadAddress = kWebLoadAddress;
        else if (image.bytes.size() >= kMinFirmImageBytes) {
            image.loadAddress =
                LittleEndian32(reinterpret_cast<const unsigned char*>(image.bytes.data()) + kLoadAddressOffset) &
                kLoadAddressMask;
        }
        problem = AreaProblem(image, kind);
        if (problem.empty()) return 0;
    }
    image = NetImage{};
    failureText = message + ": " + path + ": " + problem;
    return -2;
}

int ChooseNetImageNo(std::intptr_t parameter, std::uint32_t serial) {
    if (parameter == 0 && serial != 0) return NetImageNoForSerial(serial);
    return parameter == 809 ? 809 : 810;
}

int IChipSend(NetLink link, const std::string& imagePath, std::string* openProblem) {
    return SendImage(link, imagePath, kFirmImage, openProblem);
}

int WebSendFirm(NetLink link, std::string* openProblem) {
    const std::string path = g_webImagePath;
    return SendImage(link, path, kWebImage, openProblem);
}

}  // namespace nimbra::net
