// The serial port on Windows: a COM device opened for this program alone, DCB for
// the line, COMMTIMEOUTS for reads that wait in the driver for the first byte,
// ClearCommError for the output queue. Nothing here spins: every wait is in the
// driver or a sleep.
#include "SerialPort.h"

#include "Devices.h"
#include "Win32Util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace nimbra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win32::Handle;

int Elapsed(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void SleepUntil(Clock::time_point t) {
    if (Clock::now() < t) std::this_thread::sleep_until(t);
}

// Applies the settings to the device's DCB; false when the driver refuses them.
bool Configure(HANDLE h, const SerialSettings& s, int* bitsPerByte) {
    if (s.dataBits < 5 || s.dataBits > 8 || s.baud <= 0) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return false;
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
    if (!SetCommState(h, &dcb)) return false;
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
    const std::wstring name = win32::Wide(ComDevicePath(com));
    // Share mode 0: this program alone. A port that another program has open is
    // refused with "access denied" (sharing violation on some drivers).
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) ? kOpenHeldElsewhere : kOpenOtherFailure;
    }
    SetupComm(h, static_cast<DWORD>(std::max(settings.rxQueue, 0)), static_cast<DWORD>(std::max(settings.txQueue, 0)));
    PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);
    int bits = 0;
    if (!Configure(h, settings, &bits)) {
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
    // Shared, no settings, nothing purged. A driver that keeps its holder's port to
    // it refuses this too: then the lines cannot be reached.
    HANDLE h = CreateFileW(win32::Wide(ComDevicePath(com)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kOpenOtherFailure;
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
    HANDLE h = Handle(native_);
    const auto* p = static_cast<const unsigned char*>(data);
    const int writeTimeoutMs = settings_.writeTimeoutMs;

    // Room for the bytes before the first zero byte is all the queue has to give;
    // the scan stays inside the n bytes given.
    const void* zero = n > 0 ? std::memchr(p, 0, static_cast<std::size_t>(n)) : nullptr;
    const int z = zero ? static_cast<int>(static_cast<const unsigned char*>(zero) - p) : n;
    const int allowed = n - z;
    const auto start = Clock::now();
    for (;;) {
        DispatchThreadMessages();
        const long long queued = OutputQueue(h);
        if (queued < 0 || queued <= allowed) break;
        // A queue that never drains must not hold the caller for ever: after the
        // write time-out the write itself decides.
        if (Elapsed(start) >= writeTimeoutMs) break;
        const long long us = std::clamp<long long>((queued - allowed) * std::max(byteMicros_, 1), 1000, 10000);
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }

    // One synchronous write; the driver's total write time-out bounds it.
    DWORD written = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &written, nullptr)) {
        const DWORD e = GetLastError();
        if (e != ERROR_TIMEOUT && e != ERROR_SEM_TIMEOUT) return kWriteFailed;
    }
    return static_cast<int>(written);
}

void DispatchSystemMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Not ours to consume: the loop that owns the thread ends on it.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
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
        const auto start = Clock::now();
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
        SleepUntil(start + std::chrono::milliseconds(std::min(readWaitMs_ > 0 ? readWaitMs_ : pollMs, pollMs)));
        silentMs += std::max(Elapsed(start), 1);
    } while (silentMs < idleTimeoutMs);
    return total;
}

}  // namespace nimbra::platform
