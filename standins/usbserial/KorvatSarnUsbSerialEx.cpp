#include "maker/KorvatSarnUsbSerialEx.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Deadline.h"
#include "platform/SerialPort.h"

namespace platform = nimbra::platform;

struct KorvatSarnUsbSerialExLink {
    platform::SerialPort port;
    // A write ran out of its time-out with bytes still unsent. Later writes fail at
    // once until the line takes bytes again, so that a run of prompt pokes on a
    // dead line costs the poll time, not one write time-out each.
    bool stalled = false;
};

namespace {

// A record (header and up to 2048 data bytes) takes about 180 ms at 115200 baud;
// the limit only matters when the other end stops taking bytes.
constexpr int kWriteTimeoutMs = 2000;
constexpr int kParityNone = 0;
constexpr int kStopBitsOne = 0;
constexpr int kDataBits = 8;

bool Valid(KorvatSarnUsbSerialEx_Handle h) { return h && h->port.IsOpen(); }

// Tests only: NIMBRA_STANDIN_WRITECOMM_RESULT=0 or 1 makes a write that went out
// whole report that value instead of its count, as a maker's library may (the
// program must not read the result). Unset or anything else: the count.
int WholeWriteResult(int count) {
    const char* v = std::getenv("NIMBRA_STANDIN_WRITECOMM_RESULT");
    if (v && std::strcmp(v, "0") == 0) return 0;
    if (v && std::strcmp(v, "1") == 0) return 1;
    return count;
}

}  // namespace

extern "C" {

int KorvatSarnUsbSerialEx_OpenComm(int port, int rxSize, int txSize, int baud,
                                   KorvatSarnUsbSerialEx_Handle* handleOut) {
    if (!handleOut) return KORVATSARN_USBSERIALEX_BAD_ARGUMENT;
    *handleOut = nullptr;
    if (port < 1 || port > 255 || baud <= 0) return KORVATSARN_USBSERIALEX_BAD_ARGUMENT;

    auto* link = new (std::nothrow) KorvatSarnUsbSerialExLink;
    if (!link) return KORVATSARN_USBSERIALEX_OPEN_FAILED;
    platform::SerialSettings settings;
    settings.baud = baud;
    settings.parity = kParityNone;
    settings.stopBits = kStopBitsOne;
    settings.dataBits = kDataBits;
    settings.rxQueue = rxSize;
    settings.txQueue = txSize;
    settings.writeTimeoutMs = kWriteTimeoutMs;
    const int rc = link->port.Open(port, settings);
    if (rc != platform::kOpenOk) {
        delete link;
        return rc == platform::kOpenHeldElsewhere ? KORVATSARN_USBSERIALEX_PORT_HELD
                                                : KORVATSARN_USBSERIALEX_OPEN_FAILED;
    }
    *handleOut = link;
    return KORVATSARN_USBSERIALEX_OK;
}

int KorvatSarnUsbSerialEx_ReadCommWait(KorvatSarnUsbSerialEx_Handle handle, int waitMs, unsigned char* buffer,
                                       int count, int pollMs) {
    if (!Valid(handle) || !buffer || count <= 0) return 0;
    if (pollMs <= 0) pollMs = 1;
    if (waitMs < 0) waitMs = 0;
    return handle->port.Read(waitMs, buffer, count, pollMs);
}

int KorvatSarnUsbSerialEx_WriteComm(KorvatSarnUsbSerialEx_Handle handle, const unsigned char* buffer, int length) {
    if (!Valid(handle) || (!buffer && length > 0) || length < 0) return KORVATSARN_USBSERIALEX_BAD_ARGUMENT;
    if (handle->stalled) {
        if (!handle->port.WritableNow()) return KORVATSARN_USBSERIALEX_TIMEOUT;
        handle->stalled = false;
    }
    const platform::Deadline deadline(kWriteTimeoutMs);
    int done = 0;
    // The layer may stop short when its write time-out runs out; carry on with the
    // rest while this call's own time-out lasts and the line takes bytes.
    while (done < length) {
        int n = handle->port.Write(buffer + done, length - done);
        if (n < 0) return done > 0 ? done : KORVATSARN_USBSERIALEX_WRITE_FAILED;
        if (n == 0) break;
        done += n;
        if (deadline.Passed()) break;
    }
    // A write is finished when its bytes have left, as on the logger's USB link,
    // so a later flush of the output never cuts into a record already written;
    // the wait shares the write's time-out.
    if (done < length || !handle->port.Drain(deadline.RemainingMs())) {
        handle->stalled = true;
        return KORVATSARN_USBSERIALEX_TIMEOUT;
    }
    return WholeWriteResult(done);
}

int KorvatSarnUsbSerialEx_FlushComm(KorvatSarnUsbSerialEx_Handle handle, int which) {
    if (!Valid(handle) || (which != 0 && which != 1)) return KORVATSARN_USBSERIALEX_BAD_ARGUMENT;
    // Output: every write has drained before it returned, so nothing of ours is
    // left to discard. Clearing the tty's output queue anyway would, on a
    // pseudo-terminal, drop bytes already written that the other side has not
    // picked up yet (a record, a poke).
    if (which == 1) handle->port.Purge(platform::Queue::Input);
    return KORVATSARN_USBSERIALEX_OK;
}

int KorvatSarnUsbSerialEx_CloseComm(KorvatSarnUsbSerialEx_Handle handle) {
    if (!Valid(handle)) return KORVATSARN_USBSERIALEX_BAD_ARGUMENT;
    // The closing command goes out just before the close and must still arrive.
    // The port's close discards unsent output (on a pseudo-terminal that also
    // drops bytes the other side has not picked up yet), so this close first waits
    // for the output, within the write time-out: what the line has not taken by
    // then is dropped, or the tty's close would wait for it in turn.
    const bool drained = !handle->stalled && handle->port.Drain(kWriteTimeoutMs);
    handle->port.Close(drained ? platform::SerialPort::Pending::Keep : platform::SerialPort::Pending::Discard);
    delete handle;
    return KORVATSARN_USBSERIALEX_OK;
}

}  // extern "C"
