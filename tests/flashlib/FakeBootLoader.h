// A stand-in boot loader for the boot-loader unit tests: it echoes every byte as
// the line does, records the frames it receives and answers each with what the
// test's responder returns. It sits behind a MemoryLine that hands it every write
// directly (nothing here needs more than the C++ library, so these tests run on
// every OS); the Linux tests also serve it on the master side of a pty.
#pragma once

#include "flashlib/FlashCore.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace flashtest {

struct Frame {
    std::uint8_t first = 0;
    std::vector<std::uint8_t> payload;
    std::uint8_t last = 0;
};

inline std::vector<std::uint8_t> Status(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> payload(bytes);
    std::vector<std::uint8_t> out(payload.size() + 5);
    const int n = nimbra::flash::BuildFrame(nimbra::flash::STX, nimbra::flash::ETX, payload.data(),
                                            static_cast<int>(payload.size()), out.data());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Answers as a healthy boot loader does: ACK to commands, ACK ACK to data frames,
// and a final ACK after the last data frame of a programming block.
class FakeBootLoader {
public:
    // Given the frame and the command it belongs to, the bytes to answer with.
    using Responder = std::function<std::vector<std::uint8_t>(const Frame&, std::uint8_t command)>;

    static std::vector<std::uint8_t> Healthy(const Frame& f, std::uint8_t command) {
        if (f.first == nimbra::flash::SOH) return Status({0x06});
        auto a = Status({0x06, 0x06});
        if (f.last == nimbra::flash::ETX && command == 0x40) {
            auto fin = Status({0x06});
            a.insert(a.end(), fin.begin(), fin.end());
        }
        return a;
    }

    explicit FakeBootLoader(Responder responder = Healthy) : responder_(std::move(responder)) {}
    // Virtual: the pty tests own their serving loader (a thread of its own) through this type.
    virtual ~FakeBootLoader() = default;
    FakeBootLoader(const FakeBootLoader&) = delete;
    FakeBootLoader& operator=(const FakeBootLoader&) = delete;

    std::vector<Frame> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    // Takes bytes the master sent; returns what the line gives back: the echo of
    // every whole frame, each followed by the responder's answer. Called from one
    // thread at a time; Frames() may be read from another meanwhile.
    std::vector<std::uint8_t> Take(const std::uint8_t* bytes, std::size_t n) {
        std::vector<std::uint8_t> reply;
        buf_.insert(buf_.end(), bytes, bytes + n);
        for (;;) {
            while (!buf_.empty() && buf_[0] != nimbra::flash::SOH && buf_[0] != nimbra::flash::STX)
                buf_.erase(buf_.begin());
            if (buf_.size() < 2) break;
            const std::size_t len = buf_[1] ? buf_[1] : 256;
            if (buf_.size() < len + 4) break;
            Frame f;
            f.first = buf_[0];
            f.payload.assign(buf_.begin() + 2, buf_.begin() + 2 + static_cast<long>(len));
            f.last = buf_[len + 3];
            reply.insert(reply.end(), buf_.begin(), buf_.begin() + static_cast<long>(len + 4));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len + 4));
            if (f.first == nimbra::flash::SOH) command_ = f.payload[0];
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(f);
            }
            const auto answer = responder_(f, command_);
            reply.insert(reply.end(), answer.begin(), answer.end());
        }
        return reply;
    }

private:
    Responder responder_;
    std::vector<std::uint8_t> buf_;
    std::uint8_t command_ = 0;
    std::mutex mutex_;
    std::vector<Frame> frames_;
};

// A line held in memory: what the protocol writes goes straight to the loader, what
// the loader answers waits for the next read. Nothing else ever arrives, so a read
// that finds fewer bytes than it wants ends at once, as its idle time-out would.
class MemoryLine : public nimbra::flash::Line {
public:
    explicit MemoryLine(FakeBootLoader* loader = nullptr) : loader_(loader) {}
    void Attach(FakeBootLoader* loader) { loader_ = loader; }

    int Write(const void* data, int n) override {
        if (n < 0 || (n > 0 && !data)) return nimbra::platform::kWriteFailed;
        if (loader_) {
            const auto reply = loader_->Take(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n));
            pending_.insert(pending_.end(), reply.begin(), reply.end());
        }
        return n;
    }
    int Read(int, void* buffer, int count, int) override {
        const int n = std::min<int>(count, static_cast<int>(pending_.size()));
        std::copy_n(pending_.begin(), n, static_cast<std::uint8_t*>(buffer));
        pending_.erase(pending_.begin(), pending_.begin() + n);
        return n;
    }
    void Purge(nimbra::platform::Queue which) override {
        if (which == nimbra::platform::Queue::Input) pending_.clear();
    }
    // Every write reaches the loader at once: nothing is ever queued.
    long long QueuedOutput() const override { return 0; }
    int ByteMicros() const override { return 1; }
    int WriteTimeoutMs() const override { return 1000; }
    int Latch(unsigned short mask, unsigned short value) override {
        latches_.push_back({mask, value});
        if (onLatch) {
            const auto bytes = onLatch(mask, value);
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        }
        return 0;
    }
    // What the target sends when the lines change (the boot loader's announce).
    std::function<std::vector<std::uint8_t>(unsigned short mask, unsigned short value)> onLatch;
    const std::vector<std::pair<unsigned short, unsigned short>>& Latches() const { return latches_; }

private:
    FakeBootLoader* loader_;
    std::deque<std::uint8_t> pending_;
    std::vector<std::pair<unsigned short, unsigned short>> latches_;
};

}  // namespace flashtest
