// Per-thread status record: created by a thread's first update run, freed when the
// thread ends (the thread_local owner's destructor).
#include "flashlib/FlashCore.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace nimbra::flash {
namespace {
thread_local std::unique_ptr<UpdateStatus> t_status;
}  // namespace

UpdateStatus* ThreadStatus(bool create) {
    if (!t_status && create) t_status.reset(new (std::nothrow) UpdateStatus{});
    return t_status.get();
}

bool CancelRequested() { return t_status && t_status->cancel == 1; }

void SetPercent(int value) {
    if (t_status) t_status->percent = value;
}

void SetReason(const std::string& text) {
    if (!t_status) return;
    std::string& r = t_status->reason;
    r = text;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
}

int CopyReason(char* buffer, int size) {
    if (!t_status) return KORVATSARNUPDATE_NO_STATUS;
    if (!buffer || size <= 0) return 0;
    // The caller's 8-bit text, never ended on half a character.
    const std::string r = platform::LibraryTextFromUtf8(t_status->reason);
    const std::size_t n = platform::LibraryTextWholeBytes(r, static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, r.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace nimbra::flash
