/*
 * Simulates a device's serial boot loader, byte by byte, over a flash image. Start resets the line
 * to 9600 baud and sends the announcement byte. Each Receive echoes the byte unless echo is off,
 * and gathers an SOH or STX frame by the length in its second byte, passing the complete frame to
 * Frame. A command frame is either answered at once or opens a block context; the STX data frames
 * that follow are consumed by DataFrame, which programs or compares 256 bytes each. Live faults
 * from the shared list change answers at chosen commands, blocks and frames, and each step is
 * written to the transcript.
 */
#include "simulator/BootLoaderModel.h"

namespace nimbra::sim {

namespace {

constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEtb = 0x17, kAck = 0x06;
// Refusal statuses, after the boot loader's own codes.
constexpr std::uint8_t kStCommand = 0x04, kStParameter = 0x05, kStChecksum = 0x07, kStNak = 0x15, kStVerify = 0x1A,
                       kStWrite = 0x1B;
constexpr int kSlowBaud = 9600, kFastBaud = 115200;

// The signature data: vendor code, device code, name and last address.
constexpr std::uint8_t kSignature[24] = {0x10, 0x7F, 0x04, 0x20, 'N', 'I', 'M', 'B', 'R',  'A',  '-',  'S',
                                         'I',  'M',  ' ',  ' ',  0x7F, 0xFF, 0x07, 0x03, 0x00, 0x00, 0x00, 0x01};

}  // namespace

// Keeps references to the flash, the fault list and the transcript, so all three must outlive the
// model; only the two durations are copied from `timing`.
BootLoaderModel::BootLoaderModel(Bytes& flash, FaultList& faults, Transcript& transcript, const Timing& timing)
    : flash_(flash), faults_(faults), notes_(transcript), eraseMs_(timing.eraseMs),
      blockProgramMs_(timing.blockProgramMs) {}

BootLoaderModel::Output BootLoaderModel::Start(TimePoint now) {
    Output out;
    baud_ = kSlowBaud;
    echoOff_ = false;
    // Each start drops any half-received frame and any open data phase, as a device reset would.
    parser_ = FrameParser{};
    ctx_ = BlockContext{};
    int announce = 0x00;
    // An Announce fault replaces the announcement byte. A NoEcho fault bound to no command, block
    // or frame turns echo off for the whole session.
    for (Fault& f : faults_) {
        if (!f.Live()) continue;
        if (f.kind == FaultKind::Announce) {
            f.fired++;
            announce = f.value;
        } else if (f.kind == FaultKind::NoEcho && f.cmd < 0 && f.block < 0 && f.frame < 0) {
            f.fired++;
            echoOff_ = true;
        }
    }
    notes_.Note(std::string("boot loader started at 9600 baud") + (echoOff_ ? ", no echo (fault)" : ""));
    // An Announce value of -2 means that no announcement is sent at all.
    if (announce == -2) {
        notes_.Note("announcement withheld (fault)");
        return out;
    }
    // Sent at `now` without delay; the last field is true only for the echoes sent in Receive.
    out.sends.push_back(Send{{static_cast<std::uint8_t>(announce)}, now, ByteSeconds(), false});
    char text[48];
    std::snprintf(text, sizeof text, "tx announcement %02X", announce);
    notes_.Note(text);
    return out;
}

void BootLoaderModel::Stop() {
    parser_ = FrameParser{};
    ctx_ = BlockContext{};
}

BootLoaderModel::Output BootLoaderModel::Receive(std::uint8_t b, TimePoint t) {
    Output out;
    // The echo comes first, at the byte's own time, ahead of any answer the byte completes.
    if (!echoOff_) out.sends.push_back(Send{{b}, t, ByteSeconds(), true});
    FrameParser& p = parser_;
    if (!p.inFrame) {
        // Outside a frame, only SOH or STX starts one; any other byte is counted, not kept.
        if (b != kSoh && b != kStx) {
            char text[48];
            std::snprintf(text, sizeof text, "rx bare byte %02X (ignored)", b);
            notes_.Count(text);
            return out;
        }
        p.inFrame = true;
        p.need = 0;
        p.bytes.assign(1, b);
        p.last = t;
        return out;
    }
    p.bytes.push_back(b);
    p.last = t;
    // The second byte is the payload length, with 0 meaning 256. The frame adds start byte,
    // length, SUM and end byte to it, so a length of 1 gives 5 bytes.
    if (p.bytes.size() == 2) p.need = (b == 0 ? 256u : b) + 4u;
    // `need` stays 0 until the length byte is in, so a start byte alone never completes a frame.
    if (p.need && p.bytes.size() == p.need) {
        notes_.FlushCount();
        Frame(t, out);
        parser_ = FrameParser{};
    }
    return out;
}

// Only a frame in progress has a deadline: kIncompleteFrameMs after its latest byte, which each
// new byte pushes later.
TimePoint BootLoaderModel::Deadline() const {
    return parser_.inFrame ? LaterMs(parser_.last, kIncompleteFrameMs) : kNever;
}

void BootLoaderModel::OnTime(TimePoint now) {
    if (parser_.inFrame && now >= LaterMs(parser_.last, kIncompleteFrameMs)) {
        notes_.Note("incomplete frame dropped after silence: " + HexBytes(parser_.bytes.data(), parser_.bytes.size()));
        parser_ = FrameParser{};
    }
}

// Gathers every live fault of an answer-changing kind that matches. A negative cmd or block
// matches anything, but frame must be equal: -1 stands for the command frame and 8 for the final
// programming status. Each match is counted in `fired`. NoEcho takes effect at once instead of
// being returned.
BootLoaderModel::Effects BootLoaderModel::FaultsAt(int cmd, int block, int frame) {
    Effects e;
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
        notes_.Note("fault " + f.faultText + " fires");
        switch (f.kind) {
        case FaultKind::Nak: e.nak = true; break;
        case FaultKind::Silence: e.silence = true; break;
        case FaultKind::BadSum: e.badsum = true; break;
        case FaultKind::Etb: e.etb = true; break;
        // Slow delays from several matching faults add up.
        case FaultKind::Slow: e.slowMs += f.ms; break;
        case FaultKind::Vanish: e.vanish = true; break;
        case FaultKind::NoEcho: echoOff_ = true; break;
        default: break;
        }
    }
    return e;
}

void BootLoaderModel::SendStatus(Bytes status, const Effects& e, TimePoint t, int procMs, Output& out) {
    // A Nak effect overwrites the last status byte, so a two-byte data status keeps its first
    // byte.
    if (e.nak) status.back() = kStNak;
    Bytes f;
    f.push_back(kStx);
    f.push_back(static_cast<std::uint8_t>(status.size()));
    unsigned sum = static_cast<unsigned>(status.size());
    for (std::uint8_t s : status) {
        f.push_back(s);
        sum += s;
    }
    // SUM makes the length, the status bytes and SUM total zero modulo 256: for status {06}, 1+6=7
    // gives SUM F9.
    std::uint8_t cs = static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
    if (e.badsum) cs = static_cast<std::uint8_t>(cs + 1);
    f.push_back(cs);
    f.push_back(e.etb ? kEtb : kEtx);
    // The delay both postpones this send and is added to the output's processing time.
    const int delay = procMs + e.slowMs;
    out.processingMs += delay;
    out.sends.push_back(Send{f, LaterMs(t, delay), ByteSeconds(), false});
    notes_.Note("tx " + HexBytes(f.data(), f.size()) + (delay ? " after " + std::to_string(delay) + " ms" : std::string()));
}

void BootLoaderModel::Frame(TimePoint t, Output& out) {
    const Bytes& f = parser_.bytes;
    const std::size_t n = f.size() - 4;
    // The sum covers the length byte, the payload and the SUM byte, so a well-formed frame totals
    // 0 modulo 256.
    unsigned sum = f[1];
    for (std::size_t i = 0; i < n; ++i) sum += f[2 + i];
    sum += f[2 + n];
    const bool sumOk = (sum & 0xFF) == 0;
    const std::uint8_t end = f[3 + n];

    // STX frames are data for an open block and go to DataFrame with the sum result; unlike
    // commands, they leave the data phase open.
    if (f[0] == kStx) {
        DataFrame(f, sumOk, t, out);
        return;
    }
    const bool wasBlock = ctx_.active;
    ctx_.active = false;  // a command ends any data phase
    if (wasBlock) notes_.Note("data phase abandoned by a new command");
    notes_.Note("rx " + HexBytes(f.data(), f.size()));
    // A bad SUM or a missing ETX is refused before the command byte is looked at.
    if (!sumOk || end != kEtx) {
        notes_.Note(!sumOk ? "command frame with a bad SUM refused" : "command frame without ETX refused");
        SendStatus({kStChecksum}, {}, t, 0, out);
        return;
    }
    const std::uint8_t cmd = f[2];
    Effects e;
    // The command's own faults: vanish and silence take the place of the answer.
    auto faulted = [&](int block) {
        e = FaultsAt(cmd, block, -1);
        out.vanish = e.vanish;
        return e.vanish || e.silence;
    };
    switch (cmd) {
    case 0x00:  // Reset (synchronisation)
        // n counts the command byte and its parameters. A wrong count breaks out of the switch and
        // is refused with kStParameter after it.
        if (n != 1) break;
        if (faulted(-1)) return;
        SendStatus({kAck}, e, t, 0, out);
        return;
    case 0x9A:  // baud-rate set: answered at the old speed, then the line runs at 115200
        if (n != 5) break;
        if (faulted(-1)) return;
        SendStatus({kAck}, e, t, 0, out);
        // The line moves to 115200 only after the ACK is queued, and only when the ACK was not
        // turned into a NAK.
        if (!e.nak) {
            baud_ = kFastBaud;
            notes_.Note("line now at 115200 baud");
            out.fastLine = true;
        }
        return;
    case 0xC0: {  // silicon signature
        if (n != 1) break;
        if (faulted(-1)) return;
        SendStatus({kAck}, e, t, 0, out);
        if (!e.nak) {
            // STX, length 24, the 24 signature bytes, SUM and ETX, queued at `t` without delay
            // after the ACK.
            Bytes d{kStx, 24};
            unsigned s = 24;
            for (std::uint8_t b : kSignature) {
                d.push_back(b);
                s += b;
            }
            d.push_back(static_cast<std::uint8_t>((0x100 - (s & 0xFF)) & 0xFF));
            d.push_back(kEtx);
            out.sends.push_back(Send{d, t, ByteSeconds(), false});
            notes_.Note("tx signature frame (28 bytes)");
        }
        return;
    }
    case 0x20:  // chip erase
        if (n != 1) break;
        if (faulted(-1)) return;
        // The erase happens before the ACK, which then waits eraseMs_. A NAK answers without that
        // wait and leaves the flash as it was.
        if (!e.nak) {
            std::fill(flash_.begin(), flash_.end(), 0xFF);
            notes_.Note("flash erased");
        }
        SendStatus({kAck}, e, t, e.nak ? 0 : eraseMs_, out);
        return;
    case 0x40:    // programming
    case 0x13: {  // verify
        if (n != 7) break;
        // Three-byte big-endian addresses. The start must lie on a 256-byte boundary, and the
        // range must be a whole number of 256-byte frames inside the flash. For example,
        // 000800-000FFF is block 1 with 8 frames.
        const std::uint32_t start = (f[3] << 16) | (f[4] << 8) | f[5];
        const std::uint32_t last = (f[6] << 16) | (f[7] << 8) | f[8];
        if (start % 256 != 0 || last < start || (last - start + 1) % 256 != 0 || last >= flash_.size()) {
            notes_.Note("address range refused");
            SendStatus({kStParameter}, {}, t, 0, out);
            return;
        }
        const int block = static_cast<int>(start / 2048);
        if (faulted(block)) return;
        // A NAKed command opens no data phase, so the data frames that follow are ignored.
        if (!e.nak) {
            ctx_ = BlockContext{true, cmd, start, static_cast<int>((last - start + 1) / 256), 0, block, true};
            char text[96];
            std::snprintf(text, sizeof text, "%s %06X-%06X (block %d), %d data frames follow",
                          cmd == 0x40 ? "program" : "verify", start, last, block, ctx_.frames);
            notes_.Note(text);
        }
        SendStatus({kAck}, e, t, 0, out);
        return;
    }
    default:
        notes_.Note("unknown command refused");
        SendStatus({kStCommand}, {}, t, 0, out);
        return;
    }
    notes_.Note("command with a wrong length refused");
    SendStatus({kStParameter}, {}, t, 0, out);
}

void BootLoaderModel::DataFrame(const Bytes& f, bool sumOk, TimePoint t, Output& out) {
    const std::size_t n = f.size() - 4;
    const std::uint8_t end = f.back();
    // Data without an open phase gets no answer at all.
    if (!ctx_.active) {
        notes_.Note("data frame outside a programming or verify command ignored (" + std::to_string(n) + " bytes)");
        return;
    }
    // k is the frame's index within the block; `next` advances even for frames that are refused.
    const int k = ctx_.next++;
    const bool last = k == ctx_.frames - 1;
    std::uint8_t st1 = kAck, st2 = kAck;
    // The first status judges the frame's form: SUM and end byte, then a length of 256, with ETB
    // on every frame but the last and ETX on the last.
    if (!sumOk || (end != kEtx && end != kEtb)) st1 = kStChecksum;
    else if (n != 256 || (last ? end != kEtx : end != kEtb)) st1 = kStParameter;
    const bool program = ctx_.cmd == 0x40;
    const Effects e = FaultsAt(ctx_.cmd, ctx_.block, k);
    if (e.vanish) {
        out.vanish = true;
        return;
    }
    const std::uint32_t addr = ctx_.start + 256u * static_cast<unsigned>(k);
    // A malformed frame repeats its first status as the second and touches no flash; silence or a
    // NAK also leave the flash alone.
    if (st1 != kAck) {
        st2 = st1;
    } else if (!e.silence && !e.nak) {
        const std::uint8_t* data = f.data() + 2;
        if (program) {
            // Programming needs erased cells: any of the 256 target bytes that is not 0xFF refuses
            // the whole frame with kStWrite, and nothing is written.
            if (std::any_of(flash_.begin() + addr, flash_.begin() + addr + 256, [](std::uint8_t c) { return c != 0xFF; }))
                st2 = kStWrite;
            else
                std::copy(data, data + 256, flash_.begin() + addr);
        } else if (!std::equal(data, data + 256, flash_.begin() + addr)) {
            st2 = kStVerify;
        }
    }
    // Any refusal or fault within the block clears `ok`, which chooses the final programming
    // status.
    if (st1 != kAck || st2 != kAck || e.nak || e.silence) ctx_.ok = false;
    char text[128];
    std::snprintf(text, sizeof text, "rx data frame %d/%d of block %d at %06X (%zu bytes, %s, %s)%s", k, ctx_.frames,
                  ctx_.block, addr, n, sumOk ? "SUM ok" : "bad SUM", end == kEtx ? "ETX" : end == kEtb ? "ETB" : "bad end",
                  st2 == kStWrite ? ": cells not erased" : st2 == kStVerify ? ": differs from flash" : "");
    notes_.Note(text);
    if (!e.silence) SendStatus({st1, st2}, e, t, 0, out);
    // An ETX ends the phase even before the last frame, so later data frames are ignored as lying
    // outside a command.
    if (last || end == kEtx) {
        ctx_.active = false;
        // Only a completed programming block sends a second, one-byte status after
        // blockProgramMs_; its faults are matched as frame 8.
        if (program && last) {
            const Effects fe = FaultsAt(ctx_.cmd, ctx_.block, 8);
            if (fe.vanish) {
                out.vanish = true;
                return;
            }
            if (!fe.silence)
                SendStatus({static_cast<std::uint8_t>(ctx_.ok ? kAck : kStWrite)}, fe, t, blockProgramMs_, out);
        }
    }
}

}  // namespace nimbra::sim
