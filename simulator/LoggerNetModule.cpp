// The simulated logger: the network module behind the line.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// Flushing the pending count note first keeps its summary ahead of this mode change in the
// transcript. net_ is then reset whole, so no line, record, capture or prompt state carries over
// from an earlier update.
void Logger::EnterNetUpdate(TimePoint now) {
    FlushCountNote();
    mode_ = Mode::NetModuleUpdate;
    net_ = NetState{};
    txEnd_ = now;
    // "$$$" must not reach a port that the product has yet to open (its open purges):
    // it is timed from the product's next open, or from now when the port is open already.
    if (productOpens_ > 0 || inotify_ < 0) {
        // The "$$$" is timed from now when the product already holds the port open, or when there
        // is no inotify watch to report an open. The epoch is captured so that a callback still
        // queued after epoch_ has moved on, or after update mode is left, sends nothing.
        const unsigned epoch = epoch_;
        Schedule(LaterMs(now, timing_.dollarDelayMs), [this, epoch] {
            if (epoch == epoch_ && mode_ == Mode::NetModuleUpdate) SendDollar();
        });
        Note("network module in update mode; \"$$$\" in " + std::to_string(timing_.dollarDelayMs) + " ms");
    } else {
        // OnInotify picks up waitOpen at the product's next open and schedules the "$$$" from
        // there.
        net_.waitOpen = true;
        Note("network module in update mode; \"$$$\" follows the port's next open");
    }
}

// The delay counts as device processing time. dollarSent is set before the fault scan, so the
// module accepts the product's bytes from here on even when a fault withholds the "$$$".
void Logger::SendDollar() {
    stats_.processingSeconds += timing_.dollarDelayMs / 1000.0;
    net_.dollarSent = true;
    bool prefix = false;
    // A NoDollar fault ends the send at once. Each DollarPrefix fault met is counted as fired and
    // makes the text begin with CR LF.
    for (Fault& f : faults_) {
        if (!f.Live()) continue;
        if (f.kind == FaultKind::NoDollar) {
            f.fired++;
            Note("fault " + f.faultText + ": \"$$$\" withheld");
            return;
        }
        if (f.kind == FaultKind::DollarPrefix) {
            f.fired++;
            prefix = true;
        }
    }
    const std::vector<std::uint8_t> d = prefix ? std::vector<std::uint8_t>{'\r', '\n', '$', '$', '$'}
                                               : std::vector<std::uint8_t>{'$', '$', '$'};
    // Both callers run this from a scheduled callback, so the bytes are due at the moment the
    // delay expired.
    Emit(d, Clock::now(), false);
    Note(prefix ? "tx CR LF \"$$$\" (fault dollar-prefix)" : "tx \"$$$\"");
}

// The first live NoPrompt fault whose promptAt equals kind withholds the prompt. It sets
// silentPokes to its pokes, so the following bare CRs go unanswered. For record prompts, a fault
// with a non-negative record matches only that record number.
void Logger::NetPrompt(int kind, int record, TimePoint t, int procMs) {
    // kind: 0 first prompt, 1 after the erase command, 2 after a record, 3 any later poke
    for (Fault& f : faults_) {
        if (f.kind != FaultKind::NoPrompt || !f.Live() || f.promptAt != kind) continue;
        if (kind == 2 && f.record >= 0 && f.record != record) continue;
        f.fired++;
        net_.silentPokes = f.pokes;
        Note("fault " + f.faultText + ": prompt withheld");
        return;
    }
    // firstPromptDone is set only when the first prompt is actually sent, so after a withheld
    // first prompt the next bare CR is still kind 0.
    if (kind == 0) net_.firstPromptDone = true;
    stats_.processingSeconds += procMs / 1000.0;
    // The prompt is due procMs after the triggering byte, and that delay is added to the
    // processing total.
    Emit({'>'}, LaterMs(t, procMs), false);
}

// Only the first matching live LineStall fault fires, and a negative f.record matches any record.
void Logger::MaybeStallLine(int record) {
    for (Fault& f : faults_) {
        if (f.kind != FaultKind::LineStall || !f.Live() || (f.record >= 0 && f.record != record)) continue;
        f.fired++;
        lineStalled_ = true;
        Note("fault " + f.faultText + ": the module takes no more bytes from the line (record " +
             std::to_string(record) + " header in)");
        return;
    }
}

void Logger::NetWrite(std::uint32_t addr, const std::vector<std::uint8_t>& data) {
    if (data.empty()) return;
    // end is computed in 64 bits so that addr plus size cannot wrap.
    const std::uint64_t end = static_cast<std::uint64_t>(addr) + data.size();
    std::uint64_t lo = addr, hi = end;
    // Merge every region that overlaps or touches the new bytes into one.
    auto it = netStore_.upper_bound(addr);
    if (it != netStore_.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() >= addr) it = prev;
    }
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> merged;
    while (it != netStore_.end() && it->first <= end) {
        lo = std::min<std::uint64_t>(lo, it->first);
        hi = std::max<std::uint64_t>(hi, it->first + it->second.size());
        merged.emplace_back(it->first, std::move(it->second));
        it = netStore_.erase(it);
    }
    // Gaps between merged regions read as 0xFF. The new data is copied last, so it overwrites
    // older bytes where they overlap.
    std::vector<std::uint8_t> region(static_cast<std::size_t>(hi - lo), 0xFF);
    for (auto& [a, bytes] : merged) std::copy(bytes.begin(), bytes.end(), region.begin() + (a - lo));
    std::copy(data.begin(), data.end(), region.begin() + (addr - lo));
    netStore_[static_cast<std::uint32_t>(lo)] = std::move(region);
}

// Parsing starts after the leading 'E' and collects every decimal number, whatever separates them.
// A number of 16 or more marks the web area and a smaller one the firmware area. Example: "E
// 0,3,17" marks both.
void Logger::NetErase(const std::string& text) {
    bool fw = false, web = false;
    std::size_t pos = 1;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] < '0' || text[pos] > '9')) ++pos;
        if (pos >= text.size()) break;
        int b = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') b = b * 10 + (text[pos++] - '0');
        (b >= 16 ? web : fw) = true;
    }
    // Whole areas are cleared, not single blocks. A region is judged by its start address alone,
    // so one starting below kWebAreaStart counts as firmware.
    for (auto it = netStore_.begin(); it != netStore_.end();) {
        const bool isWeb = it->first >= kWebAreaStart;
        if ((isWeb && web) || (!isWeb && fw)) it = netStore_.erase(it);
        else ++it;
    }
    // The record list and counter restart with every erase command, even one that names nothing.
    netRecords_.clear();
    net_.records = 0;
    Note(std::string("erase \"") + text + "\": " + (fw ? "firmware area" : "") + (fw && web ? " and " : "") +
         (web ? "web area" : "") + (fw || web ? " cleared" : "nothing named"));
}

void Logger::NetByte(std::uint8_t b, TimePoint t) {
    // Until dollarSent is set, bytes are dropped and only counted in the transcript.
    if (!net_.dollarSent) {
        NoteCount("byte before \"$$$\" ignored");
        return;
    }
    NetState& s = net_;
    // While a record's data is due, every byte is raw data and bypasses command parsing, CR and
    // zero included. On completion the prompt gets the current record number, and the counter
    // advances after it.
    if (s.dataLeft > 0) {
        s.data.push_back(b);
        s.dataLast = t;
        if (--s.dataLeft == 0) {
            NetWrite(s.dataAddr, s.data);
            netRecords_.emplace_back(s.dataAddr, s.data.size());
            char text[80];
            std::snprintf(text, sizeof text, "record %d stored: %zu bytes at %08X", s.records, s.data.size(), s.dataAddr);
            Note(text);
            s.data.clear();
            NetPrompt(2, s.records++, t, timing_.recordMs);
        }
        return;
    }
    // An erase command is captured as a 64-byte block: the 'E' plus 63 further bytes, CR and
    // padding included. Once the CR has ended the text, the remaining bytes go into the block only
    // and never reach the line.
    const bool capturing = s.eraseCapture > 0;
    if (capturing) {
        s.eraseBlock.push_back(static_cast<char>(b));
        if (--s.eraseCapture == 0) lastErase_ = s.eraseBlock;
        if (s.eraseTextDone) return;  // the block's zero padding
    }
    if (b == '\r') {
        FlushCountNote();
        NetLine(t);
        return;
    }
    if (b == 0 && s.line.empty()) return;  // padding between commands
    // A ':' ends a record header only if the line holds "D ". The header is taken from the last "D
    // ", so stray bytes before it are dropped. sscanf must return exactly 2, so any character
    // after the count marks it malformed. Example: "D 1000,10:" gives address 0x1000 and 32 data
    // bytes.
    if (b == ':' && s.line.find("D ") != std::string::npos) {
        const std::string hdr = s.line.substr(s.line.rfind("D "));
        s.line.clear();
        unsigned addr = 0, count = 0;
        char tail = 0;
        if (std::sscanf(hdr.c_str(), "D %x,%x%c", &addr, &count, &tail) != 2 || count > 0x400) {
            Note("malformed record header \"" + hdr + ":\" ignored");
            return;
        }
        // A header ends a silence of every CR (-1), but a positive pokes count keeps running.
        if (s.silentPokes < 0) s.silentPokes = 0;
        s.dataAddr = addr;
        s.dataLeft = 2u * count;
        s.dataLast = t;
        s.data.clear();
        // The check uses the index this record will get, so a LineStall fault for record n fires
        // at record n's header.
        MaybeStallLine(s.records);
        // With a zero count no data byte would complete the record, so it is stored and prompted
        // here.
        if (s.dataLeft == 0) {
            netRecords_.emplace_back(addr, 0);
            Note("empty record at " + hdr);
            NetPrompt(2, s.records++, t, timing_.recordMs);
        }
        return;
    }
    // An 'E' at the start of a line starts a new capture only when none is running.
    if (s.line.empty() && b == 'E' && !capturing) {
        // GCC 12 at -O3 takes this one-character assignment for an overlapping copy
        // (GCC bugs 105329, 105651): a false alarm in the release build only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        s.eraseBlock = "E";
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
        s.eraseCapture = 63;
        s.eraseTextDone = false;
    }
    s.line.push_back(static_cast<char>(b));
    // A line past 80 characters is dropped whole, and parsing starts over.
    if (s.line.size() > 80) {
        Note("over-long command line discarded");
        s.line.clear();
    }
}

// Called on each CR outside record data. The swap leaves s.line empty for the next command.
void Logger::NetLine(TimePoint t) {
    NetState& s = net_;
    std::string line;
    line.swap(s.line);
    // A CR ends the erase text, whether the block is still being captured or was already full.
    // Later bytes up to the block's end are treated as padding.
    if (s.eraseCapture > 0 || (!s.eraseBlock.empty() && !s.eraseTextDone)) s.eraseTextDone = true;
    if (line.size() >= 2 && line[0] == 'E' && line[1] == ' ') {
        if (s.silentPokes < 0) s.silentPokes = 0;
        // If all 64 bytes are already in, the block is latched as the last erase before the erase
        // runs.
        if (s.eraseCapture == 0) lastErase_ = s.eraseBlock;
        NetErase(line);
        NetPrompt(1, -1, t, timing_.netEraseMs);
        return;
    }
    // Any line ending in 'S' that is not an erase command closes update mode. The net state is
    // reset, and LatchVersions runs before the versions are noted.
    if (!line.empty() && line.back() == 'S') {
        Note("closing command: the module leaves its update mode; the normal firmware carries on");
        mode_ = Mode::NormalFirmware;
        net_ = NetState{};
        LatchVersions();
        Note("versions now FWV " + reportedFw_ + ", NETV " + reportedNet_);
        return;
    }
    // Unknown lines are still answered as a poke would be.
    if (!line.empty()) Note("unknown command line \"" + line + "\" answered with a prompt");
    // A negative silentPokes ignores every CR until the next command; a positive one ignores that
    // many more.
    if (s.silentPokes != 0) {
        if (s.silentPokes > 0) s.silentPokes--;
        NoteCount("CR ignored (fault no-prompt)");
        return;
    }
    // A bare CR before any prompt has been sent is kind 0; later ones are kind 3.
    NetPrompt(s.firstPromptDone ? 3 : 0, -1, t, 0);
}

}  // namespace nimbra::sim
