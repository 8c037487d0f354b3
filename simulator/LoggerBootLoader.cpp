// The simulated logger: the boot loader in ROM.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

void Logger::LoaderByte(std::uint8_t b, TimePoint t) {
    // Every byte is echoed back unless a NoEcho fault has set echoOff_, which stays set from then
    // on.
    if (!echoOff_) Emit({b}, t, true);
    FrameParser& p = parser_;
    if (!p.inFrame) {
        // Outside a frame, only SOH (command) or STX (data) starts one. Any other byte is counted
        // into a summarised note rather than logged singly.
        if (b != kSoh && b != kStx) {
            char text[48];
            std::snprintf(text, sizeof text, "rx bare byte %02X (ignored)", b);
            NoteCount(text);
            return;
        }
        p.inFrame = true;
        p.need = 0;
        p.bytes.assign(1, b);
        p.last = t;
        return;
    }
    p.bytes.push_back(b);
    p.last = t;
    // The second byte is the data length. need adds 4 for start, length, sum and end bytes, and 0
    // means 256. Example: length 1 gives 5 bytes, and length 0 gives 260.
    if (p.bytes.size() == 2) p.need = (b == 0 ? 256u : b) + 4u;
    if (p.need && p.bytes.size() == p.need) {
        // The pending counted note is flushed before the frame's own notes so the transcript keeps
        // arrival order. The parser is reset afterwards for the next frame.
        FlushCountNote();
        LoaderFrame(t);
        parser_ = FrameParser{};
    }
}

// Only loader fault kinds are considered. A fault's cmd or block of -1 matches any value. frame
// must match exactly, so command-level faults carry -1 like the caller. Several matching faults
// add up: flags combine and slowMs sums. NoEcho turns the echo off directly instead of returning a
// flag.
Logger::LoaderEffects Logger::Effects(int cmd, int block, int frame) {
    LoaderEffects e;
    for (Fault& f : faults_) {
        if (!f.Live()) continue;
        switch (f.kind) {
        case FaultKind::Nak: case FaultKind::Silence: case FaultKind::BadSum: case FaultKind::Etb:
        case FaultKind::Slow: case FaultKind::Vanish: case FaultKind::NoEcho:
            break;
        default:
            continue;
        }
        if (f.cmd >= 0 && f.cmd != cmd) continue;
        if (f.block >= 0 && f.block != block) continue;
        if (f.frame != frame) continue;
        f.fired++;
        Note("fault " + f.faultText + " fires");
        switch (f.kind) {
        case FaultKind::Nak: e.nak = true; break;
        case FaultKind::Silence: e.silence = true; break;
        case FaultKind::BadSum: e.badsum = true; break;
        case FaultKind::Etb: e.etb = true; break;
        case FaultKind::Slow: e.slowMs += f.ms; break;
        case FaultKind::Vanish: e.vanish = true; break;
        case FaultKind::NoEcho: echoOff_ = true; break;
        default: break;
        }
    }
    return e;
}

void Logger::SendStatus(std::vector<std::uint8_t> status, const LoaderEffects& e, TimePoint t, int procMs) {
    // A NAK effect overwrites the last status byte. With a two-byte status, only the second byte
    // changes.
    if (e.nak) status.back() = kStNak;
    std::vector<std::uint8_t> f;
    f.push_back(kStx);
    f.push_back(static_cast<std::uint8_t>(status.size()));
    unsigned sum = static_cast<unsigned>(status.size());
    for (std::uint8_t s : status) {
        f.push_back(s);
        sum += s;
    }
    // The checksum makes length, status and checksum sum to 0 mod 256. Example: one status byte
    // 0x10 gives sum 0x11 and cs 0xEF. BadSum then adds 1 so the check fails.
    std::uint8_t cs = static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
    if (e.badsum) cs = static_cast<std::uint8_t>(cs + 1);
    f.push_back(cs);
    f.push_back(e.etb ? kEtb : kEtx);
    // Processing time plus any Slow delay is both added to the statistics and used to schedule the
    // emission.
    const int delay = procMs + e.slowMs;
    stats_.processingSeconds += delay / 1000.0;
    Emit(f, LaterMs(t, delay), false);
    Note("tx " + HexBytes(f.data(), f.size()) + (delay ? " after " + std::to_string(delay) + " ms" : std::string()));
}

void Logger::LoaderFrame(TimePoint t) {
    const std::vector<std::uint8_t>& f = parser_.bytes;
    // n is the data length, including the command byte for SOH frames. The frame is good when
    // length, data and sum byte add to 0 mod 256.
    const std::size_t n = f.size() - 4;
    unsigned sum = f[1];
    for (std::size_t i = 0; i < n; ++i) sum += f[2 + i];
    sum += f[2 + n];
    const bool sumOk = (sum & 0xFF) == 0;
    const std::uint8_t end = f[3 + n];

    if (f[0] == kStx) {
        LoaderDataFrame(f, sumOk, t);
        return;
    }
    const bool wasBlock = ctx_.active;
    ctx_.active = false;  // a command ends any data phase
    if (wasBlock) Note("data phase abandoned by a new command");
    Note("rx " + HexBytes(f.data(), f.size()));
    // A command frame that is refused gets a checksum status with no faults applied.
    if (!sumOk || end != kEtx) {
        Note(!sumOk ? "command frame with a bad SUM refused" : "command frame without ETX refused");
        SendStatus({kStChecksum}, {}, t, 0);
        return;
    }
    const std::uint8_t cmd = f[2];
    LoaderEffects e;
    // Each command checks its exact data length and breaks to the parameter refusal at the end
    // when it is wrong. Vanish unplugs before any answer. Silence returns without answering and,
    // for erase, without erasing.
    switch (cmd) {
    case 0x00:  // Reset (synchronisation)
        if (n != 1) break;
        e = Effects(cmd, -1, -1);
        if (e.vanish) return DoUnplug("fault vanish");
        if (e.silence) return;
        SendStatus({kAck}, e, t, 0);
        return;
    case 0x9A:  // baud-rate set: answered at the old speed, then the line runs at 115200
        if (n != 5) break;
        e = Effects(cmd, -1, -1);
        if (e.vanish) return DoUnplug("fault vanish");
        if (e.silence) return;
        SendStatus({kAck}, e, t, 0);
        // The line speed changes only when the ACK was not replaced by NAK. Port-held faults
        // waiting for a reopen fire at this point.
        if (!e.nak) {
            loaderBaud_ = kFastBaud;
            Note("line now at 115200 baud");
            for (Fault& fl : faults_) {
                if (fl.kind == FaultKind::PortHeld && fl.atReopen && fl.Live()) {
                    fl.fired++;
                    heldWanted_ = true;
                    Note("fault " + fl.faultText + ": taking the port's lock");
                }
            }
            if (heldWanted_) TryHoldPort();
        }
        return;
    case 0xC0: {  // silicon signature
        if (n != 1) break;
        e = Effects(cmd, -1, -1);
        if (e.vanish) return DoUnplug("fault vanish");
        if (e.silence) return;
        SendStatus({kAck}, e, t, 0);
        if (!e.nak) {
            // The signature frame is built like a status frame. Its length byte is fixed at 24,
            // which makes 28 bytes with STX, length, sum and ETX.
            std::vector<std::uint8_t> d{kStx, 24};
            unsigned s = 24;
            for (std::uint8_t b : kSignature) {
                d.push_back(b);
                s += b;
            }
            d.push_back(static_cast<std::uint8_t>((0x100 - (s & 0xFF)) & 0xFF));
            d.push_back(kEtx);
            Emit(d, t, false);
            Note("tx signature frame (28 bytes)");
        }
        return;
    }
    case 0x20:  // chip erase
        if (n != 1) break;
        e = Effects(cmd, -1, -1);
        if (e.vanish) return DoUnplug("fault vanish");
        if (e.silence) return;
        if (!e.nak) {
            std::fill(flash_.begin(), flash_.end(), 0xFF);
            Note("flash erased");
        }
        // The erase delay is charged only when the erase really happened.
        SendStatus({kAck}, e, t, e.nak ? 0 : timing_.eraseMs);
        return;
    case 0x40:    // programming
    case 0x13: {  // verify
        if (n != 7) break;
        // Addresses are 24-bit big-endian and inclusive. Example: 0x000800 to 0x000FFF is 2048
        // bytes, so 8 data frames in block 1.
        const std::uint32_t start = (f[3] << 16) | (f[4] << 8) | f[5];
        const std::uint32_t last = (f[6] << 16) | (f[7] << 8) | f[8];
        if (start % 256 != 0 || last < start || (last - start + 1) % 256 != 0 || last >= kFlashSize) {
            Note("address range refused");
            SendStatus({kStParameter}, {}, t, 0);
            return;
        }
        const int block = static_cast<int>(start / 2048);
        e = Effects(cmd, block, -1);
        if (e.vanish) return DoUnplug("fault vanish");
        if (e.silence) return;
        // A data phase opens only without NAK. The ACK, turned into NAK by the effect, is sent
        // either way.
        if (!e.nak) {
            ctx_ = BlockContext{true, cmd, start, static_cast<int>((last - start + 1) / 256), 0, block, true};
            char text[96];
            std::snprintf(text, sizeof text, "%s %06X-%06X (block %d), %d data frames follow",
                          cmd == 0x40 ? "program" : "verify", start, last, block, ctx_.frames);
            Note(text);
        }
        SendStatus({kAck}, e, t, 0);
        return;
    }
    default:
        Note("unknown command refused");
        SendStatus({kStCommand}, {}, t, 0);
        return;
    }
    Note("command with a wrong length refused");
    SendStatus({kStParameter}, {}, t, 0);
}

// Data frames are accepted only while a program or verify command's data phase is open.
void Logger::LoaderDataFrame(const std::vector<std::uint8_t>& f, bool sumOk, TimePoint t) {
    const std::size_t n = f.size() - 4;
    const std::uint8_t end = f.back();
    if (!ctx_.active) {
        Note("data frame outside a programming or verify command ignored (" + std::to_string(n) + " bytes)");
        return;
    }
    // The frame index advances for every data frame, bad ones too.
    const int k = ctx_.next++;
    const bool last = k == ctx_.frames - 1;
    // st1 judges the framing: bad sum or end byte, wrong size, or ETB/ETX in the wrong place (only
    // the last frame ends with ETX). st2 judges the flash action, and it copies st1 when the
    // framing failed.
    std::uint8_t st1 = kAck, st2 = kAck;
    if (!sumOk || (end != kEtx && end != kEtb)) st1 = kStChecksum;
    else if (n != 256 || (last ? end != kEtx : end != kEtb)) st1 = kStParameter;
    const bool program = ctx_.cmd == 0x40;
    LoaderEffects e = Effects(ctx_.cmd, ctx_.block, k);
    if (e.vanish) return DoUnplug("fault vanish");
    const std::uint32_t addr = ctx_.start + 256u * static_cast<unsigned>(k);
    if (st1 != kAck) {
        st2 = st1;
    } else if (!e.silence && !e.nak) {
        const std::uint8_t* data = f.data() + 2;
        if (program) {
            // Programming refuses a page that is not fully erased (0xFF) rather than merging into
            // it. Silence or NAK skips the flash action entirely.
            if (std::any_of(flash_.begin() + addr, flash_.begin() + addr + 256, [](std::uint8_t c) { return c != 0xFF; }))
                st2 = kStWrite;
            else
                std::copy(data, data + 256, flash_.begin() + addr);
        } else if (!std::equal(data, data + 256, flash_.begin() + addr)) {
            st2 = kStVerify;
        }
    }
    // Any failed frame, NAK or silence spoils the whole block's closing status.
    if (st1 != kAck || st2 != kAck || e.nak || e.silence) ctx_.ok = false;
    char text[128];
    std::snprintf(text, sizeof text, "rx data frame %d/%d of block %d at %06X (%zu bytes, %s, %s)%s", k, ctx_.frames,
                  ctx_.block, addr, n, sumOk ? "SUM ok" : "bad SUM", end == kEtx ? "ETX" : end == kEtb ? "ETB" : "bad end",
                  st2 == kStWrite ? ": cells not erased" : st2 == kStVerify ? ": differs from flash" : "");
    Note(text);
    if (!e.silence) SendStatus({st1, st2}, e, t, 0);
    // The data phase ends at the last frame or at any early ETX.
    if (last || end == kEtx) {
        ctx_.active = false;
        if (program && last) {
            // After the last program frame comes a closing status delayed by blockProgramMs.
            // Faults reach it as frame 8, one past the 8 frames of a full block; verify gets no
            // closing status.
            LoaderEffects fe = Effects(ctx_.cmd, ctx_.block, 8);
            if (fe.vanish) return DoUnplug("fault vanish");
            if (!fe.silence)
                SendStatus({static_cast<std::uint8_t>(ctx_.ok ? kAck : kStWrite)}, fe, t, timing_.blockProgramMs);
        }
    }
}

}  // namespace nimbra::sim
