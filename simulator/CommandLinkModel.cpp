/*
 * Models the firmware's side of the command link. Open creates an exchange per client id, and
 * Receive collects that client's bytes until an LE32 length and that many frame bytes are in.
 * Request then checks and parses the T2 frame, applies the live link faults and builds the answer.
 * The answer waits in pending_, keyed by the time it falls due. The caller polls Deadline and
 * TakeDue, which turns the earliest due entry into the bytes sent out: an LE32 length and the
 * answer, or LE32 -1 for a receive failure. An exchange handles one request and ignores any later
 * bytes.
 */
#include "simulator/CommandLinkModel.h"

#include <algorithm>
#include <cstdio>

namespace nimbra::sim {

namespace {

// Low byte first; bits above 16 are dropped, so 70000 (0x11170) is written as 0x1170.
void PutLe16(Bytes& v, unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
}

// An item is the key, '=', the LE16 value length, then the raw value, so a value may hold any
// byte. For example, STATUS with "0-0" becomes "STATUS=" followed by 03 00 and then "0-0".
void PutItem(Bytes& v, const std::string& key, const std::string& value) {
    v.insert(v.end(), key.begin(), key.end());
    v.push_back('=');
    PutLe16(v, static_cast<unsigned>(value.size()));
    v.insert(v.end(), value.begin(), value.end());
}

// The cast keeps the two's-complement bits, so -1 comes out as FF FF FF FF.
Bytes Le32(std::int32_t r) {
    Bytes out;
    const auto u = static_cast<std::uint32_t>(r);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return out;
}

}  // namespace

CommandLinkModel::CommandLinkModel(FaultList& faults, Transcript& transcript) : faults_(faults), notes_(transcript) {}

std::uint8_t CommandLinkModel::Open(int id, Mode mode) {
    // 0 opens the link, which also happens with no firmware; requests are then left unanswered. 1
    // refuses because the mode runs no normal firmware. 2 refuses through the first live LinkOpen
    // fault, whose fired count goes up.
    std::uint8_t verdict = 0;
    if (mode == Mode::NoFirmware) {
        notes_.Note("command link opened; no firmware runs to answer it");
    } else if (mode != Mode::NormalFirmware) {
        verdict = 1;
        notes_.Note(std::string("command link open refused: ") +
                    (mode == Mode::Reset        ? "held in reset"
                     : mode == Mode::BootLoader ? "boot loader running"
                                                : "network module update under way"));
    } else {
        for (Fault& f : faults_) {
            if (f.kind == FaultKind::LinkOpen && f.Live()) {
                f.fired++;
                verdict = 2;
                notes_.Note("command link open refused (fault " + f.faultText + ")");
                break;
            }
        }
    }
    // Only an accepted open creates an exchange, and it replaces any exchange left under the same
    // id.
    if (verdict == 0) exchanges_[id] = Exchange{};
    return verdict;
}

void CommandLinkModel::Close(int id) { exchanges_.erase(id); }

void CommandLinkModel::CloseAll() { exchanges_.clear(); }

void CommandLinkModel::Receive(int id, const std::uint8_t* p, std::size_t n, TimePoint now, Mode mode,
                               const Values& values) {
    auto it = exchanges_.find(id);
    // Bytes for an id that was never opened, was refused or was closed are dropped.
    if (it == exchanges_.end()) return;
    Exchange& c = it->second;
    if (c.handled) return;  // nothing more is expected on this exchange
    if (mode == Mode::NoFirmware) {
        c.handled = true;
        notes_.Note("command link: request not answered (no firmware running)");
        return;  // the client times out and closes
    }
    c.buf.insert(c.buf.end(), p, p + n);
    // Nothing is decided until the four length bytes are in; a length of 10, for example, needs 14
    // buffered bytes before Request runs.
    if (c.buf.size() < 4) return;
    const std::uint32_t len = c.buf[0] | (c.buf[1] << 8) | (c.buf[2] << 16) | (static_cast<std::uint32_t>(c.buf[3]) << 24);
    // An oversize length is refused at once, without waiting for its body, and the client gets a
    // receive failure.
    if (len > kRequestMax) {
        c.handled = true;
        notes_.Note("command link request of " + std::to_string(len) + " bytes refused");
        Fail(id, now);
        return;
    }
    if (c.buf.size() < 4 + len) return;
    c.handled = true;
    const Bytes frame(c.buf.begin() + 4, c.buf.begin() + 4 + len);
    Request(id, frame, now, values);
}

// Queued as due now with announce false, so TakeDue sends LE32 -1 and does not note the failure
// again.
void CommandLinkModel::Fail(int id, TimePoint now) { pending_.emplace(now, Pending{id, false, true, false, {}, {}}); }

void CommandLinkModel::Request(int id, const Bytes& f, TimePoint now, const Values& values) {
    // T2, LE16 N, N data bytes (name ":" items), LE16 sum of the data bytes
    bool ok = f.size() >= 6 && f[0] == 'T' && f[1] == '2';
    std::size_t n = ok ? static_cast<std::size_t>(f[2] | (f[3] << 8)) : 0;
    if (ok && f.size() < 6 + n) ok = false;
    if (ok) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += f[4 + i];
        ok = (sum & 0xFFFF) == static_cast<unsigned>(f[4 + n] | (f[5 + n] << 8));
    }
    std::string name;
    std::size_t colon = 0;
    if (ok) {
        for (colon = 4; colon < 4 + n && f[colon] != ':'; ++colon) {}
        ok = colon < 4 + n;
        if (ok) name.assign(f.begin() + 4, f.begin() + static_cast<std::ptrdiff_t>(colon));
    }
    if (!ok) {
        notes_.Note("command link: unreadable frame " + HexBytes(f.data(), f.size()) + " -> receive failure");
        Fail(id, now);
        return;
    }
    std::map<std::string, std::string> items;
    // Items are parsed from after the colon to the end of the data. A key whose '=' lacks two
    // length bytes after it stops the parse, and a value whose length overshoots is cut at the end
    // of the data. A repeated key keeps its last value.
    for (std::size_t p = colon + 1; p < 4 + n;) {
        std::size_t eq = p;
        while (eq < 4 + n && f[eq] != '=') ++eq;
        if (eq + 2 >= 4 + n) break;
        const std::size_t l = f[eq + 1] | (f[eq + 2] << 8);
        const std::size_t v = eq + 3;
        const std::size_t ve = std::min(v + l, 4 + n);
        items[std::string(f.begin() + static_cast<std::ptrdiff_t>(p), f.begin() + static_cast<std::ptrdiff_t>(eq))] =
            std::string(f.begin() + static_cast<std::ptrdiff_t>(v), f.begin() + static_cast<std::ptrdiff_t>(ve));
        p = ve;
    }
    notes_.Note("command link: rx " + name + ":" + (items.count("MODE") ? " MODE=" + items["MODE"] : std::string()));

    // ICHIP with a MODE other than 1 gets 0-1. A name other than RUINF, EBSTS or ICHIP gets 1-1
    // and no data items. A LinkStatus fault below can override either status.
    std::string status = "0-0";
    bool known = true;
    if (name == "ICHIP" && items["MODE"] != "1") status = "0-1";
    if (name != "RUINF" && name != "EBSTS" && name != "ICHIP") {
        status = "1-1";
        known = false;
    }
    std::string ac = values.ac;
    std::vector<std::string> missing;
    bool recvFail = false, silent = false;
    int slowMs = 0;
    // Every live link fault whose command filter is empty or matches fires, and the effects
    // combine: LinkSlow delays add up, and the last LinkStatus or LinkAc wins. LinkAc and a
    // missing AC fire only on EBSTS; a missing FWV or NETV fires only on RUINF.
    for (Fault& fl : faults_) {
        if (!fl.Live()) continue;
        switch (fl.kind) {
        case FaultKind::LinkRecv: case FaultKind::LinkSilent: case FaultKind::LinkStatus:
        case FaultKind::LinkMissing: case FaultKind::LinkSlow: case FaultKind::LinkAc:
            break;
        default:
            continue;
        }
        if (!fl.linkCmd.empty() && fl.linkCmd != name) continue;
        // An item fault waits for the answer that carries the item.
        if (fl.kind == FaultKind::LinkAc && name != "EBSTS") continue;
        if (fl.kind == FaultKind::LinkMissing && fl.text == "AC" && name != "EBSTS") continue;
        if (fl.kind == FaultKind::LinkMissing && (fl.text == "FWV" || fl.text == "NETV") && name != "RUINF") continue;
        fl.fired++;
        notes_.Note("fault " + fl.faultText + " fires");
        switch (fl.kind) {
        case FaultKind::LinkRecv: recvFail = true; break;
        case FaultKind::LinkSilent: silent = true; break;
        case FaultKind::LinkStatus: status = fl.text; break;
        case FaultKind::LinkMissing: missing.push_back(fl.text); break;
        case FaultKind::LinkSlow: slowMs += fl.ms; break;
        case FaultKind::LinkAc: ac = fl.text; break;
        default: break;
        }
    }
    // A silent fault queues nothing, even when another fault asked for a receive failure.
    if (silent) {
        notes_.Note("command link: no answer (fault)");
        return;  // the client times out and closes
    }
    // True when no LinkMissing fault named the key, so the item stays in the answer.
    auto has = [&](const char* key) { return std::find(missing.begin(), missing.end(), key) == missing.end(); };
    Bytes data(name.begin(), name.end());
    data.push_back(':');
    if (has("STATUS")) PutItem(data, "STATUS", status);
    if (known && name == "RUINF") {
        if (has("FWV")) PutItem(data, "FWV", values.fw);
        if (has("NETV")) PutItem(data, "NETV", values.net);
    } else if (known && name == "EBSTS") {
        if (has("AC")) PutItem(data, "AC", ac);
    }
    // The answer frame has the same layout as the request: T2, the LE16 data length, the data, and
    // the LE16 sum of the data bytes.
    Bytes answer{'T', '2'};
    PutLe16(answer, static_cast<unsigned>(data.size()));
    answer.insert(answer.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : data) sum += b;
    PutLe16(answer, sum & 0xFFFF);

    int first = 0, second = 1;
    char dash = 0;
    // Only a status of the form number-dash-0 counts as accepted: 0-0 and 3-0 pass, while 0-1, 1-1
    // and any non-numeric status do not.
    const bool accepted = std::sscanf(status.c_str(), "%d%c%d", &first, &dash, &second) == 3 && dash == '-' && second == 0;
    // The UART is handed to the network module on delivery only for an accepted ICHIP with MODE=1,
    // a STATUS item present and no receive failure.
    const bool toNet = name == "ICHIP" && items["MODE"] == "1" && accepted && has("STATUS") && !recvFail;
    // Entries due at the same time keep their insertion order in the multimap, so TakeDue sends
    // them first in, first out.
    pending_.emplace(slowMs > 0 ? LaterMs(now, slowMs) : now, Pending{id, true, recvFail, toNet, name, std::move(answer)});
}

// kNever when nothing is queued; otherwise the earliest due time, which is the multimap's first
// key.
TimePoint CommandLinkModel::Deadline() const { return pending_.empty() ? kNever : pending_.begin()->first; }

std::optional<CommandLinkModel::Reply> CommandLinkModel::TakeDue(TimePoint now) {
    // Delivers one entry per call, so the caller repeats until this returns nothing.
    if (pending_.empty() || pending_.begin()->first > now) return std::nullopt;
    Pending p = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    Reply r;
    r.id = p.id;
    // A receive failure sends only LE32 -1. announce marks a failure caused by a fault in Request,
    // noted here; one queued by Fail was already noted.
    if (p.recvFail) {
        if (p.announce) notes_.Note("command link: receive failure (fault)");
        r.bytes = Le32(-1);
        return r;
    }
    notes_.Note("command link: tx " + p.name + " answer, " + std::to_string(p.answer.size()) + " bytes");
    r.bytes = Le32(static_cast<std::int32_t>(p.answer.size()));
    r.bytes.insert(r.bytes.end(), p.answer.begin(), p.answer.end());
    r.toNetModule = p.toNet;
    return r;
}

}  // namespace nimbra::sim
