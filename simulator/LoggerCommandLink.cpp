// The simulated logger: the normal firmware's command link.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// One verdict byte answers each connection: 0 accepted, 1 refused because of the mode, 2 refused
// by the first live LinkOpen fault. With no firmware the link is accepted but never answered.
// Refused sockets are closed right after the verdict.
void Logger::OnLinkAccept(int listenFd) {
    int fd = AcceptClient(listenFd);
    if (fd < 0) return;
    std::uint8_t verdict = 0;
    if (mode_ == Mode::NoFirmware) {
        Note("command link opened; no firmware runs to answer it");
    } else if (mode_ != Mode::NormalFirmware) {
        verdict = 1;
        Note(std::string("command link open refused: ") +
             (mode_ == Mode::Reset ? "held in reset" : mode_ == Mode::BootLoader ? "boot loader running"
                                                                                 : "network module update under way"));
    } else {
        for (Fault& f : faults_) {
            if (f.kind == FaultKind::LinkOpen && f.Live()) {
                f.fired++;
                verdict = 2;
                Note("command link open refused (fault " + f.faultText + ")");
                break;
            }
        }
    }
    ::send(fd, &verdict, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (verdict != 0) {
        ::close(fd);
        return;
    }
    // Each accepted link gets a fresh id. gen_ is bumped on every addition and removal of a link.
    links_[nextLinkId_++] = LinkClient{fd, {}, false};
    gen_++;
}

void Logger::CloseLink(int id) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    CloseFd(it->second.fd);
    links_.erase(it);
    gen_++;
}

// The result is false when the peer has closed or recv failed with an error other than EAGAIN or
// EINTR. A request is a 4-byte little-endian length followed by that many bytes. Example: 05 00 00
// 00 waits for 9 bytes in all. Each link serves one request, and later bytes are read and dropped.
bool Logger::OnLinkData(int id, TimePoint now) {
    auto it = links_.find(id);
    if (it == links_.end()) return true;
    LinkClient& c = it->second;
    std::uint8_t buf[1024];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (c.handled) return true;  // nothing more is expected on this exchange
    if (mode_ == Mode::NoFirmware) {
        c.handled = true;
        Note("command link: request not answered (no firmware running)");
        return true;  // the client times out and closes
    }
    c.buf.insert(c.buf.end(), buf, buf + n);
    if (c.buf.size() < 4) return true;
    const std::uint32_t len = c.buf[0] | (c.buf[1] << 8) | (c.buf[2] << 16) | (static_cast<std::uint32_t>(c.buf[3]) << 24);
    // A request over the limit is answered with -1 at once, without waiting for its body.
    if (len > kLinkRequestMax) {
        c.handled = true;
        Note("command link request of " + std::to_string(len) + " bytes refused");
        SendLinkAnswer(id, -1, {});
        return true;
    }
    if (c.buf.size() < 4 + len) return true;
    c.handled = true;
    std::vector<std::uint8_t> frame(c.buf.begin() + 4, c.buf.begin() + 4 + len);
    HandleLinkRequest(id, frame, now);
    return true;
}

// The answer is a 4-byte little-endian result followed by the bytes; -1 goes out as FF FF FF FF.
// The link is closed after it, so each exchange carries one answer.
void Logger::SendLinkAnswer(int id, std::int32_t r, const std::vector<std::uint8_t>& bytes) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    std::vector<std::uint8_t> out;
    const auto u = static_cast<std::uint32_t>(r);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
    bus::WriteAll(it->second.fd, out.data(), out.size(), 1000);
    CloseLink(id);
}

void Logger::HandleLinkRequest(int id, const std::vector<std::uint8_t>& f, TimePoint now) {
    // T2, LE16 N, N data bytes (name ":" items), LE16 sum of the data bytes
    bool ok = f.size() >= 6 && f[0] == 'T' && f[1] == '2';
    // N is read only once the frame has at least 6 bytes. The trailer is the sum of the N data
    // bytes mod 65536, and the name runs up to the first colon. No colon makes the frame
    // unreadable.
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
        Note("command link: unreadable frame " + HexBytes(f.data(), f.size()) + " -> receive failure");
        SendLinkAnswer(id, -1, {});
        return;
    }
    // items of the request
    std::map<std::string, std::string> items;
    // Each item is a key up to '=', then a little-endian 16-bit length and the value, clipped to
    // the data's end. Example: "MODE=" 01 00 "1" gives MODE -> "1". An item with no room for its
    // length ends parsing.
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
    Note("command link: rx " + name + ":" + (items.count("MODE") ? " MODE=" + items["MODE"] : std::string()));

    // ICHIP without MODE=1 gets status "0-1". Unknown commands get "1-1" and carry no item besides
    // STATUS.
    std::string status = "0-0";
    bool known = true;
    if (name == "ICHIP" && items["MODE"] != "1") status = "0-1";
    if (name != "RUINF" && name != "EBSTS" && name != "ICHIP") {
        status = "1-1";
        known = false;
    }
    std::string ac = cfg_.ac;
    std::vector<std::string> missing;
    bool recvFail = false, silent = false;
    int slowMs = 0;
    for (Fault& fl : faults_) {
        if (!fl.Live()) continue;
        switch (fl.kind) {
        case FaultKind::LinkRecv: case FaultKind::LinkSilent: case FaultKind::LinkStatus:
        case FaultKind::LinkMissing: case FaultKind::LinkSlow: case FaultKind::LinkAc:
            break;
        default:
            continue;
        }
        // An empty linkCmd matches any command. Item faults fire only on the command whose answer
        // carries the item: AC on EBSTS, FWV and NETV on RUINF. A later LinkStatus or LinkAc fault
        // overrides an earlier one, and LinkSlow delays add up.
        if (!fl.linkCmd.empty() && fl.linkCmd != name) continue;
        // An item fault waits for the answer that carries the item.
        if (fl.kind == FaultKind::LinkAc && name != "EBSTS") continue;
        if (fl.kind == FaultKind::LinkMissing && fl.text == "AC" && name != "EBSTS") continue;
        if (fl.kind == FaultKind::LinkMissing && (fl.text == "FWV" || fl.text == "NETV") && name != "RUINF") continue;
        fl.fired++;
        Note("fault " + fl.faultText + " fires");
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
    if (silent) {
        Note("command link: no answer (fault)");
        return;  // the client times out and closes
    }
    // has(key) is true when no fault removed that item.
    auto has = [&](const char* key) { return std::find(missing.begin(), missing.end(), key) == missing.end(); };
    std::vector<std::uint8_t> data(name.begin(), name.end());
    data.push_back(':');
    if (has("STATUS")) PutItem(data, "STATUS", status);
    if (known && name == "RUINF") {
        if (has("FWV")) PutItem(data, "FWV", reportedFw_);
        if (has("NETV")) PutItem(data, "NETV", reportedNet_);
    } else if (known && name == "EBSTS") {
        if (has("AC")) PutItem(data, "AC", ac);
    }
    std::vector<std::uint8_t> answer{'T', '2'};
    PutLe16(answer, static_cast<unsigned>(data.size()));
    answer.insert(answer.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : data) sum += b;
    PutLe16(answer, sum & 0xFFFF);

    int first = 0, second = 1;
    char dash = 0;
    // A status counts as accepted when it parses as a number, '-', then 0. "0-0" passes and "0-1"
    // does not.
    const bool accepted = std::sscanf(status.c_str(), "%d%c%d", &first, &dash, &second) == 3 && dash == '-' && second == 0;
    const bool toNet = name == "ICHIP" && items["MODE"] == "1" && accepted && has("STATUS") && !recvFail;
    // Copies are captured because a slow answer runs later through Schedule. The mode is checked
    // again at delivery, so the network update begins only if normal firmware still runs then.
    auto deliver = [this, id, recvFail, answer, toNet, name] {
        if (recvFail) {
            Note("command link: receive failure (fault)");
            SendLinkAnswer(id, -1, {});
            return;
        }
        Note("command link: tx " + name + " answer, " + std::to_string(answer.size()) + " bytes");
        SendLinkAnswer(id, static_cast<std::int32_t>(answer.size()), answer);
        if (toNet && mode_ == Mode::NormalFirmware) EnterNetUpdate(Clock::now());
    };
    if (slowMs > 0) Schedule(LaterMs(now, slowMs), deliver);
    else deliver();
}

}  // namespace nimbra::sim
