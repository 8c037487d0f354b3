// The serial port on Windows: a COM device opened for this program alone, DCB for
// the line, COMMTIMEOUTS for reads that wait in the driver for the first byte,
// ClearCommError for the output queue. Nothing here spins: every wait is in the
// driver or a sleep.
#include "platform/SerialPort.h"

#include "platform/Deadline.h"
#include "platform/Devices.h"
#include "platform/Win32Util.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace nimbra::platform {
namespace {

using win32::Handle;

// Applies the settings to the device's DCB; false with `why` when the driver refuses them.
bool Configure(HANDLE h, const SerialSettings& s, int* bitsPerByte, std::string* why) {
    if (s.dataBits < 5 || s.dataBits > 8) {
        *why = std::to_string(s.dataBits) + " data bits are not a setting of the line";
        return false;
    }
    if (s.baud <= 0) {
        *why = std::to_string(s.baud) + " baud is not a speed the line can run";
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        *why = win32::ErrorText(GetLastError());
        return false;
    }
    dcb.BaudRate = static_cast<DWORD>(s.baud);
    dcb.ByteSize = static_cast<BYTE>(s.dataBits);
    switch (s.parity) {
    case 0: dcb.Parity = NOPARITY; dcb.fParity = FALSE; break;
    case 1: dcb.Parity = ODDPARITY; dcb.fParity = TRUE; break;
    case 2: dcb.Parity = EVENPARITY; dcb.fParity = TRUE; break;
    case 3: dcb.Parity = MARKPARITY; dcb.fParity = TRUE; break;
    default: break;
    }
    switch (s.stopBits) {
    case 0: dcb.StopBits = ONESTOPBIT; break;
    case 1: dcb.StopBits = ONE5STOPBITS; break;
    case 2: dcb.StopBits = TWOSTOPBITS; break;
    default: break;
    }
    // A binary line: 0x11 and 0x13 are data (the boot loader's verify command is
    // 0x13), so no XON/XOFF; no handshake lines either, and no byte is replaced or
    // dropped. DTR and RTS stay asserted where a driver default used them as handshake.
    dcb.fBinary = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) {
        *why = win32::ErrorText(GetLastError());
        return false;
    }
    const int parityBit = dcb.Parity == NOPARITY ? 0 : 1;
    const int stopBits = dcb.StopBits == ONESTOPBIT ? 1 : 2;
    *bitsPerByte = 1 + dcb.ByteSize + parityBit + stopBits;
    return true;
}

// Reads return what has arrived, or wait in the driver at most `waitMs` for the
// first byte; writes give up after the time-out. Every change is a round trip to
// the driver (to the server under Wine), so the caller keeps the wait it set.
bool SetTimeouts(HANDLE h, int waitMs, int writeTimeoutMs) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max(waitMs, 1));
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(writeTimeoutMs);
    return SetCommTimeouts(h, &t) != 0;
}

// A read's wait that is kept while it fits: silence longer than this costs one
// wake-up a second, and reads with different idle time-outs share it.
constexpr int kSharedWaitMs = 1000;

long long OutputQueue(HANDLE h) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) return -1;
    return status.cbOutQue;
}

// Bytes received and not yet read; -1 when the driver cannot say.
long long InputQueue(HANDLE h) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) return -1;
    return status.cbInQue;
}

}  // namespace

int SerialPort::Open(int com, const SerialSettings& settings) {
    Close();
    error_.clear();
    const std::wstring name = win32::Wide(ComDevicePath(com));
    // Share mode 0: this program alone. A port that another program has open is
    // refused with "access denied" (sharing violation on some drivers).
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        error_ = win32::ErrorText(e);
        return (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) ? kOpenHeldElsewhere : kOpenOtherFailure;
    }
    SetupComm(h, static_cast<DWORD>(std::max(settings.rxQueue, 0)), static_cast<DWORD>(std::max(settings.txQueue, 0)));
    PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);
    int bits = 0;
    if (!Configure(h, settings, &bits, &error_)) {
        CloseHandle(h);
        return kOpenOtherFailure;
    }
    settings_ = settings;
    settings_.writeTimeoutMs = std::max(settings.writeTimeoutMs, 0);
    readWaitMs_ = SetTimeouts(h, kSharedWaitMs, settings_.writeTimeoutMs) ? kSharedWaitMs : -1;
    native_ = win32::Native(h);
    com_ = com;
    linesOnly_ = false;
    byteMicros_ = static_cast<int>(1000000LL * bits / settings.baud);
    return kOpenOk;
}

int SerialPort::OpenLinesOnly(int com) {
    Close();
    error_.clear();
    // Shared, no settings, nothing purged. A driver that keeps its holder's port to
    // it refuses this too: then the lines cannot be reached.
    HANDLE h = CreateFileW(win32::Wide(ComDevicePath(com)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = win32::ErrorText(GetLastError());
        return kOpenOtherFailure;
    }
    native_ = win32::Native(h);
    com_ = com;
    linesOnly_ = true;
    settings_ = SerialSettings{};
    byteMicros_ = 0;
    readWaitMs_ = -1;
    return kOpenOk;
}

void SerialPort::Close(Pending output) {
    if (native_ == kNoHandle) return;
    HANDLE h = Handle(native_);
    if (!linesOnly_) {
        if (output == Pending::Discard) PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
        PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);
    }
    CloseHandle(h);  // also ends the exclusive hold
    native_ = kNoHandle;
    com_ = 0;
    linesOnly_ = false;
}

void SerialPort::Purge(Queue which) {
    if (native_ == kNoHandle) return;
    PurgeComm(Handle(native_),
              which == Queue::Output ? (PURGE_TXABORT | PURGE_TXCLEAR) : (PURGE_RXABORT | PURGE_RXCLEAR));
}

long long SerialPort::QueuedOutput() const {
    if (native_ == kNoHandle) return -1;
    return OutputQueue(Handle(native_));
}

bool SerialPort::WritableNow() const { return QueuedOutput() == 0; }

int SerialPort::Write(const void* data, int n) {
    if (native_ == kNoHandle || n < 0 || (n > 0 && data == nullptr)) return kWriteFailed;
    // One synchronous write; the driver's total write time-out bounds it.
    DWORD written = 0;
    if (!WriteFile(Handle(native_), data, static_cast<DWORD>(n), &written, nullptr)) {
        const DWORD e = GetLastError();
        if (e != ERROR_TIMEOUT && e != ERROR_SEM_TIMEOUT) return kWriteFailed;
    }
    return static_cast<int>(written);
}

int SerialPort::Read(int idleTimeoutMs, void* buffer, int count, int pollMs) {
    if (native_ == kNoHandle || count <= 0 || buffer == nullptr) return 0;
    if (pollMs <= 0) pollMs = 1;
    HANDLE h = Handle(native_);
    auto* out = static_cast<unsigned char*>(buffer);
    int total = 0;
    int silentMs = 0;  // time spent in reads that brought nothing
    do {
        // One driver wait for the silence still allowed: it returns with the first
        // byte. The wait already set is kept when it is not longer than that.
        const int left = std::max(idleTimeoutMs - silentMs, 1);
        if (readWaitMs_ < 1 || readWaitMs_ > left || (readWaitMs_ < kSharedWaitMs && readWaitMs_ < left)) {
            const int wait = std::min(left, kSharedWaitMs);
            readWaitMs_ = SetTimeouts(h, wait, settings_.writeTimeoutMs) ? wait : -1;
        }
        // Ask only for what is in, or for one byte when nothing is: some drivers
        // (Wine's) keep a read going until the count is in, waking for every byte
        // that arrives, where the naps below let them gather.
        const long long in = InputQueue(h);
        const int ask = in > 0 ? static_cast<int>(std::min<long long>(in, count - total)) : 1;
        const auto start = SteadyClock::now();
        DWORD got = 0;
        if (!ReadFile(h, out + total, static_cast<DWORD>(ask), &got, nullptr)) {
            got = 0;
            DWORD errors = 0;
            ClearCommError(h, &errors, nullptr);  // a line error would stop later reads
        }
        if (got > 0) {
            total += static_cast<int>(got);
            if (total >= count) break;
            // The rest is on its way at line speed: sleep about as long as it takes,
            // so that the next read finds it in rather than waking for every byte.
            const long long us = std::min<long long>(static_cast<long long>(count - total - 1) * byteMicros_,
                                                     1000LL * left);
            if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
            continue;
        }
        // Silence, a failed read or a vanished device. A read that fails at once
        // (or a driver that does not wait) sleeps a poll interval, so it never spins.
        Deadline(start + std::chrono::milliseconds(std::min(readWaitMs_ > 0 ? readWaitMs_ : pollMs, pollMs)))
            .SleepUntil();
        silentMs += std::max(ElapsedMs(start), 1);
    } while (silentMs < idleTimeoutMs);
    return total;
}

}  // namespace nimbra::platform
