/*
 * Models the network module's update mode as a byte-driven state machine with no clock of its own.
 * Enter arms the "$$$" either after a fixed delay or, through waitOpen, from PortOpened. The
 * caller then polls Deadline and calls OnTime, which sends the "$$$" and drops records whose data
 * stops arriving. Receive takes the product's bytes one at a time: it parses command lines,
 * captures erase blocks and collects D record data into store_. It returns the bytes to send, the
 * processing time and the stall and leave flags. Enter and Leave reset only s_; store_, records_
 * and lastErase_ persist for Read, FirmwareVersion and the accessors.
 */
#include "simulator/NetModuleModel.h"

namespace nimbra::sim {

namespace {

// A record whose data stops arriving for this long while the line flows is dropped.
constexpr int kIncompleteRecordMs = 1000;
// After the product opens the port it configures and purges it; "$$$" waits this long
// at least so that the purge cannot swallow it.
constexpr int kOpenSettleMs = 50;
// Module addresses from here up belong to the web-content area (erase blocks 16 and up).
constexpr std::uint32_t kWebAreaStart = 0x100F0000;

}  // namespace

NetModuleModel::NetModuleModel(FaultList& faults, Transcript& transcript, const Timing& timing)
    : faults_(faults), notes_(transcript), dollarDelayMs_(timing.dollarDelayMs), netEraseMs_(timing.netEraseMs),
      recordMs_(timing.recordMs) {}

// Only s_ is reset; the store and record list carry over from earlier updates.
void NetModuleModel::Enter(TimePoint now, bool portOpen) {
    s_ = State{};
    if (portOpen) {
        s_.dollarDue = LaterMs(now, dollarDelayMs_);
        notes_.Note("network module in update mode; \"$$$\" in " + std::to_string(dollarDelayMs_) + " ms");
    } else {
        s_.waitOpen = true;
        notes_.Note("network module in update mode; \"$$$\" follows the port's next open");
    }
}

void NetModuleModel::PortOpened(TimePoint now) {
    if (!s_.waitOpen) return;
    s_.waitOpen = false;
    const int delay = std::max(dollarDelayMs_, kOpenSettleMs);
    s_.dollarDue = LaterMs(now, delay);
    notes_.Note("port opened; \"$$$\" in " + std::to_string(delay) + " ms");
}

void NetModuleModel::Leave() { s_ = State{}; }

// Restarting dataLast keeps time spent stalled from counting toward the record time-out.
void NetModuleModel::Resume(TimePoint now) { s_.dataLast = now; }

// Returns kNever when nothing is pending. dollarDue is kNever before the "$$$" is armed and after
// it has fired. The record time-out applies only while data is due and the line flows.
TimePoint NetModuleModel::Deadline(bool lineFlows) const {
    TimePoint d = s_.dollarDue;
    if (s_.dataLeft > 0 && lineFlows) d = std::min(d, LaterMs(s_.dataLast, kIncompleteRecordMs));
    return d;
}

NetModuleModel::Output NetModuleModel::OnTime(TimePoint now, bool lineFlows) {
    Output out;
    // dollarDue is cleared before sending, so the "$$$" fires once even if a fault withholds it.
    if (s_.dollarDue <= now) {
        s_.dollarDue = kNever;
        SendDollar(now, out);
    }
    // Example: after 3 of 32 data bytes and a second of silence, the note reads "3 of 32". The
    // record counter does not advance, and no prompt follows.
    if (s_.dataLeft > 0 && lineFlows && now >= LaterMs(s_.dataLast, kIncompleteRecordMs)) {
        notes_.Note("incomplete record dropped: " + std::to_string(s_.data.size()) + " of " +
                    std::to_string(s_.data.size() + s_.dataLeft) + " data bytes");
        s_.dataLeft = 0;
        s_.data.clear();
    }
    return out;
}

// dollarSent is set before the fault scan, so bytes are accepted even when a NoDollar fault
// withholds the text. Every live DollarPrefix fault met is counted as fired.
void NetModuleModel::SendDollar(TimePoint now, Output& out) {
    out.processingMs += dollarDelayMs_;
    s_.dollarSent = true;
    bool prefix = false;
    for (Fault& f : faults_) {
        if (!f.Live()) continue;
        if (f.kind == FaultKind::NoDollar) {
            f.fired++;
            notes_.Note("fault " + f.faultText + ": \"$$$\" withheld");
            return;
        }
        if (f.kind == FaultKind::DollarPrefix) {
            f.fired++;
            prefix = true;
        }
    }
    Bytes d = prefix ? Bytes{'\r', '\n', '$', '$', '$'} : Bytes{'$', '$', '$'};
    // The "$$$" is due at once and paced at the 8N1 byte time; the module's delay was spent
    // waiting for dollarDue.
    out.sends.push_back(Send{std::move(d), now, kByteSeconds, false});
    notes_.Note(prefix ? "tx CR LF \"$$$\" (fault dollar-prefix)" : "tx \"$$$\"");
}

void NetModuleModel::SendPrompt(Prompt kind, int record, TimePoint t, int procMs, Output& out) {
    for (Fault& f : faults_) {
        // promptAt is compared with the enum's position, so First, Erase, Record and Poke must
        // stay 0 to 3 in that order. A negative fault record matches every record.
        if (f.kind != FaultKind::NoPrompt || !f.Live() || f.promptAt != static_cast<int>(kind)) continue;
        if (kind == Prompt::Record && f.record >= 0 && f.record != record) continue;
        f.fired++;
        s_.silentPokes = f.pokes;
        notes_.Note("fault " + f.faultText + ": prompt withheld");
        return;
    }
    if (kind == Prompt::First) s_.firstPromptDone = true;
    out.processingMs += procMs;
    out.sends.push_back(Send{{'>'}, LaterMs(t, procMs), kByteSeconds, false});
}

// Returns true for the first matching live LineStall fault; the caller learns of it through
// Output::stall.
bool NetModuleModel::StallAt(int record) {
    for (Fault& f : faults_) {
        if (f.kind != FaultKind::LineStall || !f.Live() || (f.record >= 0 && f.record != record)) continue;
        f.fired++;
        notes_.Note("fault " + f.faultText + ": the module takes no more bytes from the line (record " +
                    std::to_string(record) + " header in)");
        return true;
    }
    return false;
}

// Regions that merely touch are merged too. Example: a 16-byte region at 0x100 ends at 0x110, and
// 4 bytes written at 0x110 join it into one 20-byte region. Gaps between merged regions fill with
// 0xFF, and the new bytes are copied last, so they win.
void NetModuleModel::Write(std::uint32_t addr, const Bytes& data) {
    if (data.empty()) return;
    const std::uint64_t end = static_cast<std::uint64_t>(addr) + data.size();
    std::uint64_t lo = addr, hi = end;
    // Merge every region that overlaps or touches the new bytes into one.
    auto it = store_.upper_bound(addr);
    if (it != store_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() >= addr) it = prev;
    }
    std::vector<std::pair<std::uint32_t, Bytes>> merged;
    while (it != store_.end() && it->first <= end) {
        lo = std::min<std::uint64_t>(lo, it->first);
        hi = std::max<std::uint64_t>(hi, it->first + it->second.size());
        merged.emplace_back(it->first, std::move(it->second));
        it = store_.erase(it);
    }
    Bytes region(static_cast<std::size_t>(hi - lo), 0xFF);
    for (auto& [a, bytes] : merged) std::copy(bytes.begin(), bytes.end(), region.begin() + (a - lo));
    std::copy(data.begin(), data.end(), region.begin() + (addr - lo));
    store_[static_cast<std::uint32_t>(lo)] = std::move(region);
}

// Every decimal number after the leading 'E' names a block: 16 and above select the web area,
// below 16 the firmware area. The areas are then cleared whole, judged by each region's start
// address. Example: "E 2,5" clears only the firmware area.
void NetModuleModel::Erase(const std::string& text) {
    bool fw = false, web = false;
    std::size_t pos = 1;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] < '0' || text[pos] > '9')) ++pos;
        if (pos >= text.size()) break;
        int b = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') b = b * 10 + (text[pos++] - '0');
        (b >= 16 ? web : fw) = true;
    }
    for (auto it = store_.begin(); it != store_.end();) {
        const bool isWeb = it->first >= kWebAreaStart;
        if ((isWeb && web) || (!isWeb && fw)) it = store_.erase(it);
        else ++it;
    }
    // The record list and counter restart with each erase command, even one that names nothing.
    records_.clear();
    s_.records = 0;
    notes_.Note(std::string("erase \"") + text + "\": " + (fw ? "firmware area" : "") + (fw && web ? " and " : "") +
                (web ? "web area" : "") + (fw || web ? " cleared" : "nothing named"));
}

NetModuleModel::Output NetModuleModel::Receive(std::uint8_t b, TimePoint t) {
    Output out;
    State& s = s_;
    if (!s.dollarSent) {
        notes_.Count("byte before \"$$$\" ignored");
        return out;
    }
    // Record data is raw: CR, ':' and zero bytes all count as data until dataLeft runs out. The
    // prompt gets the current record number, and the counter advances after it.
    if (s.dataLeft > 0) {
        s.data.push_back(b);
        s.dataLast = t;
        if (--s.dataLeft == 0) {
            Write(s.dataAddr, s.data);
            records_.emplace_back(s.dataAddr, s.data.size());
            char text[80];
            std::snprintf(text, sizeof text, "record %d stored: %zu bytes at %08X", s.records, s.data.size(), s.dataAddr);
            notes_.Note(text);
            s.data.clear();
            SendPrompt(Prompt::Record, s.records++, t, recordMs_, out);
        }
        return out;
    }
    // The erase capture keeps 64 bytes from the 'E' on. Once the CR has ended the text, the rest
    // are padding that never reaches the line.
    const bool capturing = s.eraseCapture > 0;
    if (capturing) {
        s.eraseBlock.push_back(static_cast<char>(b));
        if (--s.eraseCapture == 0) lastErase_ = s.eraseBlock;
        if (s.eraseTextDone) return out;  // the block's zero padding
    }
    if (b == '\r') {
        notes_.FlushCount();
        Line(t, out);
        return out;
    }
    if (b == 0 && s.line.empty()) return out;  // padding between commands
    // sscanf must return 2: any character after the count is caught by %c and marks the header
    // malformed, as does a count over 0x400. Example: "D 1000,10:" expects 2 × 0x10 = 32 data
    // bytes at 0x1000.
    if (b == ':' && s.line.find("D ") != std::string::npos) {
        const std::string hdr = s.line.substr(s.line.rfind("D "));
        s.line.clear();
        unsigned addr = 0, count = 0;
        char tail = 0;
        if (std::sscanf(hdr.c_str(), "D %x,%x%c", &addr, &count, &tail) != 2 || count > 0x400) {
            notes_.Note("malformed record header \"" + hdr + ":\" ignored");
            return out;
        }
        // A header ends a silence of every CR (-1), but a positive count keeps running.
        if (s.silentPokes < 0) s.silentPokes = 0;
        s.dataAddr = addr;
        s.dataLeft = 2u * count;
        s.dataLast = t;
        s.data.clear();
        // The check uses the index this record will get.
        out.stall = StallAt(s.records);
        // With a zero count no byte would complete the record, so it is stored and prompted here.
        if (s.dataLeft == 0) {
            records_.emplace_back(addr, 0);
            notes_.Note("empty record at " + hdr);
            SendPrompt(Prompt::Record, s.records++, t, recordMs_, out);
        }
        return out;
    }
    if (s.line.empty() && b == 'E' && !capturing) {
        // Not `= "E"`: GCC 12 at -O3 takes that for an overlapping copy (bugs 105329, 105651).
        s.eraseBlock.assign(1, 'E');
        s.eraseCapture = 63;
        s.eraseTextDone = false;
    }
    s.line.push_back(static_cast<char>(b));
    // Lines past 80 characters are dropped whole.
    if (s.line.size() > 80) {
        notes_.Note("over-long command line discarded");
        s.line.clear();
    }
    return out;
}

void NetModuleModel::Line(TimePoint t, Output& out) {
    State& s = s_;
    std::string line;
    line.swap(s.line);
    // A CR ends the erase text; later bytes up to the block's 64th are treated as padding.
    if (s.eraseCapture > 0 || (!s.eraseBlock.empty() && !s.eraseTextDone)) s.eraseTextDone = true;
    if (line.size() >= 2 && line[0] == 'E' && line[1] == ' ') {
        if (s.silentPokes < 0) s.silentPokes = 0;
        if (s.eraseCapture == 0) lastErase_ = s.eraseBlock;
        Erase(line);
        SendPrompt(Prompt::Erase, -1, t, netEraseMs_, out);
        return;
    }
    // Unlike the erase path, nothing is reset here. out.leave tells the caller, and Leave clears
    // s_.
    if (!line.empty() && line.back() == 'S') {
        notes_.Note("closing command: the module leaves its update mode; the normal firmware carries on");
        out.leave = true;
        return;
    }
    if (!line.empty()) notes_.Note("unknown command line \"" + line + "\" answered with a prompt");
    // -1 ignores every CR until the next command; a positive count ignores that many.
    if (s.silentPokes != 0) {
        if (s.silentPokes > 0) s.silentPokes--;
        notes_.Count("CR ignored (fault no-prompt)");
        return;
    }
    SendPrompt(s.firstPromptDone ? Prompt::Poke : Prompt::First, -1, t, 0, out);
}

// Unwritten addresses read as 0xFF, and each region supplies only its overlap with the requested
// range. Example: 4 bytes from 0x10E, with a region covering 0x100 to 0x110, give its last two
// bytes then FF FF.
Bytes NetModuleModel::Read(std::uint32_t address, std::size_t length) const {
    Bytes out(length, 0xFF);
    const std::uint64_t lo = address, hi = lo + length;
    for (const auto& [a, bytes] : store_) {
        const std::uint64_t s = std::max<std::uint64_t>(lo, a), e = std::min<std::uint64_t>(hi, a + bytes.size());
        for (std::uint64_t x = s; x < e; ++x) out[x - lo] = bytes[x - a];
    }
    return out;
}

// Regions below kWebAreaStart are searched in address order, and the first tag found wins.
std::string NetModuleModel::FirmwareVersion() const {
    for (const auto& [addr, bytes] : store_) {
        if (addr >= kWebAreaStart) continue;
        std::string v = FindVersionTag(bytes.data(), bytes.size(), kNetVersionMarker);
        if (!v.empty()) return v;
    }
    return {};
}

}  // namespace nimbra::sim
