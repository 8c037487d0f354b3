// What the boot-loader protocol needs of the line to the target: write, read with
// an idle time-out, purge, the output queue's fill, and the bridge's output lines
// (reset, boot mode). The update talks to a PortLine over a real serial port; unit
// tests put an in-memory line in its place, so the protocol's tests run on every OS.
#pragma once

#include "platform/MessagePump.h"
#include "platform/SerialPort.h"

namespace nimbra::flash {

class Line {
public:
    virtual ~Line() = default;
    // As platform::SerialPort::Write: one write, the count written, or a negative code.
    virtual int Write(const void* data, int n) = 0;
    // As platform::SerialPort::Read: 0..count, never an error code.
    virtual int Read(int idleTimeoutMs, void* buffer, int count, int pollMs) = 0;
    virtual void Purge(platform::Queue which) = 0;
    // Latch write of the bridge's output lines (bit 0 reset, bit 1 boot mode); 0 done.
    virtual int Latch(unsigned short mask, unsigned short value) = 0;
    // Bytes written and not yet on the line; negative when that cannot be told.
    virtual long long QueuedOutput() const = 0;
    // What the wait for queue room paces itself by: one byte's time on the line (µs)
    // and the write time-out that bounds the wait.
    virtual int ByteMicros() const = 0;
    virtual int WriteTimeoutMs() const = 0;
};

// The library's write, on any line: runs the calling thread's message pump, then
// waits (pumping again each round) until the output queue holds no more than the
// bytes behind the first zero byte of `data` (the frame buffers carry one beyond
// the frame, so a frame waits for an empty queue), at most the write time-out;
// then writes the n bytes at once. The count written, or a negative code.
int WriteComPort(Line& line, const void* data, int n);

// The line over an open serial port, its output lines through the bridge runtime.
class PortLine final : public Line {
public:
    explicit PortLine(platform::SerialPort& port) : port_(port) {}
    int Write(const void* data, int n) override { return port_.Write(data, n); }
    int Read(int idleTimeoutMs, void* buffer, int count, int pollMs) override {
        return port_.Read(idleTimeoutMs, buffer, count, pollMs);
    }
    void Purge(platform::Queue which) override { port_.Purge(which); }
    int Latch(unsigned short mask, unsigned short value) override;
    long long QueuedOutput() const override { return port_.QueuedOutput(); }
    int ByteMicros() const override { return port_.ByteMicros(); }
    int WriteTimeoutMs() const override { return port_.Settings().writeTimeoutMs; }

private:
    platform::SerialPort& port_;
};

}  // namespace nimbra::flash
