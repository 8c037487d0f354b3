// The library's C interface. Nothing escapes as an exception: a failure that would
// throw (memory) becomes a result.
#include "flashlib/KorvatSarnUpdate.h"

#include "flashlib/FlashCore.h"
#include "flashlib/RunLog.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>

using namespace nimbra::flash;

namespace {

// Copies `text` as the path exports do: cut to `size`, NUL-terminated; its full length.
int CopyText(const std::string& utf8, char* buffer, int size) {
    const std::string text = nimbra::platform::LibraryTextFromUtf8(utf8);
    if (buffer && size > 0) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(text.size());
}

}  // namespace

extern "C" {

int KorvatSarnUpdate(const char* firmwarePath, int port, const char* productString, const char* serialNumber,
                     int flashSizeKB, int verify) {
    try {
        ClearRunLogPath();
        // Paths and texts come in the caller's 8-bit code page; inside they are UTF-8.
        // The path's limit counts the caller's bytes, not those of the UTF-8 copy
        // (a Japanese name takes two bytes a character in code page 932, three in UTF-8).
        const auto inside = [](const char* text) { return nimbra::platform::Utf8FromLibraryText(text); };
        const std::string path = inside(firmwarePath), product = inside(productString), serial = inside(serialNumber);
        return RunUpdate(firmwarePath ? path.c_str() : nullptr, firmwarePath ? std::strlen(firmwarePath) : 0, port,
                         productString ? product.c_str() : nullptr, serialNumber ? serial.c_str() : nullptr,
                         flashSizeKB, verify);
    } catch (...) {
        // The run catches its own; only the status record's set-up is left.
        return KORVATSARNUPDATE_BAD_ARGUMENT;
    }
}

void KorvatSarnUpdate_GetStatus(int* step, int* percent) {
    const UpdateStatus* s = ThreadStatus(false);
    if (!s) return;
    if (step) *step = s->step;
    if (percent) *percent = s->percent;
}

int KorvatSarnUpdate_GetLastReason(char* buffer, int size) { return CopyReason(buffer, size); }

int KorvatSarnUpdate_GetLogPath(char* buffer, int size) {
    if (!ThreadStatus(false)) return KORVATSARNUPDATE_NO_STATUS;
    return CopyText(RunLogPath(), buffer, size);
}

int KorvatSarnUpdate_GetLogProblem(char* buffer, int size) {
    if (!ThreadStatus(false)) return KORVATSARNUPDATE_NO_STATUS;
    return CopyText(RunLogProblem(), buffer, size);
}

void KorvatSarnUpdate_Cancel(void) {
    if (UpdateStatus* s = ThreadStatus(false)) s->cancel = 1;
}

int KorvatSarnUpdate_ComTable(unsigned short* table) {
    try {
        return ComTable(kDefaultProductId, table);
    } catch (...) {
        return KORVATSARNUPDATE_NO_BRIDGE_KNOWN;
    }
}

int KorvatSarnUpdate_ComTable_PID(int productId, unsigned short* table) {
    try {
        return ComTable(static_cast<std::uint16_t>(productId & 0xFFFF), table);
    } catch (...) {
        return KORVATSARNUPDATE_NO_BRIDGE_KNOWN;
    }
}

int KorvatSarnUpdate_Reset(int port, int mask, int level) {
    try {
        return ResetLine(port, mask, level);
    } catch (...) {
        return KORVATSARNUPDATE_PORT_OPEN_FAILED;
    }
}

void KorvatSarnUpdate_SetMessagePump(KorvatSarnUpdate_MessagePump callback, void* context) {
    nimbra::platform::SetThreadMessagePump(callback, context);
}

}  // extern "C"
