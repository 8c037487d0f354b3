// The serial port service: one object per open COM port that owns its settings
// and its OS handle. Protocol code sees no OS: it writes, reads with an idle
// time-out, purges and asks the output queue. The native handle leaves the object
// only for the bridge calls (identity, output lines) that the outside libraries
// make on an open port.
//
// SerialPort_posix.cpp: a tty in raw mode, exclusive through flock + TIOCEXCL,
// waits with poll. SerialPort_win32.cpp: a COM file handle, DCB, COMMTIMEOUTS.
#pragma once

#include <cstdint>

namespace nimbra::platform {

// Results of the opens, unchanged from the library's classic codes.
inline constexpr int kOpenOk = 0;
inline constexpr int kOpenOtherFailure = -4;  // no such port, no permission, settings refused, ...
inline constexpr int kOpenHeldElsewhere = -7; // another program holds the port
// Result of a write that failed outright (not a time-out).
inline constexpr int kWriteFailed = -6;

// The line's settings. The queue sizes are a request to the driver; where the OS
// has no such thing (POSIX ttys) they are accepted and ignored.
struct SerialSettings {
    int baud = 9600;
    int parity = 0;      // 0 none, 1 odd, 2 even, 3 mark; other values keep the current setting
    int stopBits = 2;    // 0 one, 1 one and a half (two on POSIX), 2 two; other values keep the current setting
    int dataBits = 8;    // 5..8; anything else fails the open with kOpenOtherFailure
    int rxQueue = 1024;
    int txQueue = 1024;
    int writeTimeoutMs = 1000;
};

// Which queue Purge discards.
enum class Queue { Output = 0, Input = 1 };

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;

    // Opens COM port `com` (1..255, named by ComDevicePath) for this program alone,
    // flushes both queues and applies `settings`. kOpenOk, kOpenHeldElsewhere (another
    // program has it; also at an exclusive-mode refusal) or kOpenOtherFailure. A
    // refused open leaves the holder's port as it was. An open port is closed first.
    int Open(int com, const SerialSettings& settings);

    // Opens the port only to reach the bridge behind it (its output lines), while
    // another program may hold it: no lock, no settings, nothing flushed. kOpenOk or
    // kOpenOtherFailure (also when the holder keeps everyone else out). Close leaves
    // the port as the holder has it. Read, Write and Purge are not for such a port.
    int OpenLinesOnly(int com);

    bool IsOpen() const { return native_ != kNoHandle; }
    int Com() const { return com_; }
    const SerialSettings& Settings() const { return settings_; }

    // Writes n bytes. Before writing it waits, dispatching the thread's message pump,
    // until the output queue holds no more than the bytes behind the first zero byte
    // of `data` (the boot loader's frames carry one), at most the write time-out.
    // Returns the count written (fewer when the write time-out ran out), or
    // kWriteFailed (also for a closed port or bad arguments).
    int Write(const void* data, int n);

    // Reads up to `count` bytes. Returns as soon as they are in; gives up after
    // `idleTimeoutMs` of silence. `pollMs` bounds each wait on POSIX; on Windows the
    // driver waits for the first byte and `pollMs` is the least pause after a read
    // that brought nothing. A hung-up or failed line counts as silence and never
    // spins. Never an error code: 0..count.
    int Read(int idleTimeoutMs, void* buffer, int count, int pollMs);

    // Discards what waits in the queue (nothing for a closed port).
    void Purge(Queue which);

    // Bytes written but not yet on the line; -1 when the driver cannot say or the
    // port is closed. (A POSIX pty always says 0.)
    long long QueuedOutput() const;

    // True once the output queue is empty, waiting at most `timeoutMs` (sleeping
    // about as long as the bytes left take, 1..10 ms a nap): a line that stops taking
    // bytes never holds the caller past the limit. False when it did not empty or
    // the queue cannot be asked.
    bool Drain(int timeoutMs);

    // True when the line takes bytes again: nothing queued and room to write now.
    bool WritableNow() const;

    // Discards the input, and the output unless `output` is Keep, lets go of the
    // exclusive hold and closes. Keep is for a caller that has drained the output:
    // on a pseudo-terminal a discard also drops bytes already written that the
    // other side has not picked up yet. A lines-only port is closed without
    // touching the line.
    enum class Pending { Discard, Keep };
    void Close(Pending output = Pending::Discard);

    // The OS handle for the bridge calls: the tty descriptor on POSIX, the HANDLE on
    // Windows; kNoHandle when closed. Nothing but the bridge calls may use it, and
    // never to close it.
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t NativeHandle() const { return native_; }

private:
    std::intptr_t native_ = kNoHandle;
    int com_ = 0;
    bool linesOnly_ = false;
    SerialSettings settings_{};
    int byteMicros_ = 0;  // time one byte takes on the line, for the naps
    int readWaitMs_ = -1; // the read wait the driver holds now (Windows); -1 not known
};

// The calling thread's message pump: dispatched before every serial write and at
// every synchronisation attempt, so that a front end's timer runs nested inside a
// blocking update. nullptr: the OS's own (DispatchSystemMessages). Kept per thread.
using MessagePump = void (*)(void* context);
void SetThreadMessagePump(MessagePump pump, void* context);
void DispatchThreadMessages();

// The messages waiting in the OS's queue of the calling thread, for all its windows:
// on Windows each is removed, translated and dispatched until none is left (a
// WM_QUIT is left for the loop that owns the thread); POSIX has no such queue.
void DispatchSystemMessages();

}  // namespace nimbra::platform
