/*
 * Builds the "T2" command frames, runs one open-send-receive-close exchange with the logger that
 * g_deviceSerial names, and parses the answer. RunExchange frames the command with
 * BuildCommandFrame and keeps the received count within the area. GetResponseValue walks the
 * answer's key=length-value items after the first ':' and passes the value through AnsiToUtf8.
 * CheckStatus applies the "%d-%d" test to the STATUS item. Latin1ToUtf8 is the separate conversion
 * for single-byte file text.
 */
#include "device/CommandExchange.h"

#include <algorithm>
#include <cstring>

#include "common/Globals.h"
#include "maker/KorvatSarnComm.h"

namespace nimbra::device {

// Example: "RUINF:" (6 bytes, sum 0x1BE) gives 54 32 06 00 52 55 49 4E 46 3A BE 01, which is 6 + n
// = 12 bytes.
std::vector<std::uint8_t> BuildCommandFrame(std::string_view data) {
    // 58 data bytes plus the 4 header bytes and the 2 sum bytes fill the 64-byte area exactly.
    if (data.size() > kMaxFrameData) return {};
    std::uint8_t area[kFrameArea] = {};
    const std::size_t n = data.size();
    area[0] = 0x54;
    area[1] = 0x32;
    area[2] = static_cast<std::uint8_t>(n & 0xFF);
    area[3] = static_cast<std::uint8_t>(n >> 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        area[4 + i] = static_cast<std::uint8_t>(data[i]);
        sum += area[4 + i];
    }
    // At most 58 × 255 = 14790, so for accepted data the mask never changes the sum.
    sum &= 0xFFFF;
    area[4 + n] = static_cast<std::uint8_t>(sum & 0xFF);
    area[5 + n] = static_cast<std::uint8_t>(sum >> 8);
    return std::vector<std::uint8_t>(area, area + 6 + n);
}

std::string RuinfCommandData() { return "RUINF:"; }
std::string EbstsCommandData() { return "EBSTS:"; }
// The length 14 is given because the data contains a zero byte, which construction from a plain C
// string would stop at. After '=' comes the 16-bit LE length 1 and then "1", the item layout
// GetResponseValue reads.
std::string IchipCommandData() { return std::string("ICHIP:MODE=\x01\x00" "1", 14); }

ExchangeResult RunExchange(std::string_view commandData, int capacity, int wait) {
    ExchangeResult r;
    // The serial is read once, so open, send, receive and close all address one logger even if the
    // global changes meanwhile.
    const std::uint32_t serial = g_deviceSerial.load();
    if (KorvatSarn_OpenUSBComm(serial) != 0) {
        r.outcome = ExchangeOutcome::OpenFailure;
        return r;
    }
    const std::vector<std::uint8_t> frame = BuildCommandFrame(commandData);
    KorvatSarn_SendComm(serial, frame.data(), static_cast<int>(frame.size()));
    // A negative capacity becomes 0, so the area size and the receive size can never be negative.
    capacity = std::max(capacity, 0);
    r.answer.assign(static_cast<std::size_t>(capacity), 0);
    const int got = KorvatSarn_RecvComm(serial, r.answer.data(), capacity, wait);
    // The link is closed before `got` is examined, so it is also closed on the receive-failure
    // path.
    KorvatSarn_CloseComm(serial);
    if (got < 0) {
        r.outcome = ExchangeOutcome::RecvFailure;
        return r;
    }
    // A count beyond the area would make every later read run past it.
    r.n = std::min(got, capacity);
    r.outcome = ExchangeOutcome::Answer;
    return r;
}

// Example: "T2", 2 length bytes, "RUINF:FWV=", 04 00, "1.31". The ':' is at index 9, so items
// start at 10. The '=' is at 13, giving length 4, and key "FWV" yields "1.31" from bytes 16..20.
std::string GetResponseValue(const std::uint8_t* answer, int n, std::string_view key) {
    if (answer == nullptr || n <= 0) return {};
    const std::size_t end = static_cast<std::size_t>(n);
    const std::size_t k = key.size();
    // Bytes past `end` read as 0, so a length field cut off by the end of the answer never reads
    // outside it.
    auto byteAt = [&](std::size_t i) -> unsigned { return i < end ? answer[i] : 0u; };

    std::size_t pos = 4;
    while (pos < end && answer[pos] != ':') ++pos;
    std::size_t item = pos + 1;
    while (item < end) {
        const auto* eqp = static_cast<const std::uint8_t*>(std::memchr(answer + item, '=', end - item));
        if (eqp == nullptr) return {};
        const std::size_t eq = static_cast<std::size_t>(eqp - answer);
        const std::size_t len = byteAt(eq + 1) | byteAt(eq + 2) << 8;
        // This is a prefix test. Key "AC" also matches an earlier item whose key merely begins
        // with "AC".
        if (eq - item >= k && std::memcmp(answer + item, key.data(), k) == 0) {
            const std::size_t start = eq + 3;
            if (start >= end) return {};
            std::size_t stop = std::min(start + len, end);
            // The value stops at its first zero byte, even when the length runs further.
            if (const void* zero = std::memchr(answer + start, 0, stop - start))
                stop = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - answer);
            return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(answer + start), stop - start));
        }
        // A length that reaches past the answer makes `item` at least `end`, which ends the walk.
        item = eq + 3 + len;
    }
    return {};
}

namespace {

// Same set as isspace in the C locale, tested without depending on any locale.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d" conversion: white space, optional sign, at least one digit.
// `zero` tells whether the number is 0 (kept exact however long the digits run).
bool ScanInt(std::string_view s, std::size_t& pos, bool& zero) {
    while (pos < s.size() && IsCSpace(s[pos])) ++pos;
    // The sign is skipped but not kept, so "-0" still counts as zero.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    const std::size_t digits = pos;
    zero = true;
    // Only zero-ness is tracked, so no digit count can overflow.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (s[pos] != '0') zero = false;
        ++pos;
    }
    return pos > digits;
}

}  // namespace

// Examples: "0-0" is Accepted and "12-3" is Error2. "12" and "12-x" are Error1. "-5--0" is
// Accepted, because the second scan takes "-0".
StatusCheck CheckStatusText(std::string_view s) {
    std::size_t pos = 0;
    bool zero = false;
    if (!ScanInt(s, pos, zero)) return StatusCheck::Error1;
    if (pos >= s.size() || s[pos] != '-') return StatusCheck::Error1;
    ++pos;
    if (!ScanInt(s, pos, zero)) return StatusCheck::Error1;
    // `zero` now reflects only the second number; the first scan's value was overwritten.
    return zero ? StatusCheck::Accepted : StatusCheck::Error2;
}

StatusCheck CheckStatus(const std::uint8_t* answer, int n) {
    // A missing STATUS item gives empty text, and so Error1.
    return CheckStatusText(GetResponseValue(answer, n, "STATUS"));
}

// Each byte from 0x80 up becomes two UTF-8 bytes, for example 0xE9 → C3 A9.
std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Valid UTF-8 is copied unchanged. A byte that cannot start a valid sequence becomes one U+FFFD,
// and scanning resumes at the very next byte: C3 28 gives U+FFFD then "(".
std::string AnsiToUtf8(std::string_view bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t j) { return j < size && (static_cast<unsigned char>(bytes[j]) & 0xC0) == 0x80; };
    while (i < size) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        // 0xC0, 0xC1, 0xF5..0xFF and stray continuation bytes keep len 0, so each of them is
        // replaced.
        bool ok = len > 0;
        for (std::size_t j = 1; ok && j < len; ++j) ok = cont(i + j);
        // The continuation check has already passed, so bytes[i + 1] exists here.
        if (ok && len >= 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            if (c == 0xE0 && c1 < 0xA0) ok = false;   // overlong
            if (c == 0xED && c1 >= 0xA0) ok = false;  // surrogate
            if (c == 0xF0 && c1 < 0x90) ok = false;   // overlong
            if (c == 0xF4 && c1 >= 0x90) ok = false;  // beyond U+10FFFF
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

}  // namespace nimbra::device
