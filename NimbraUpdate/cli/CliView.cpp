#include "cli/CliView.h"

#include "common/AppHelpers.h"
#include "cli/Console.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace nimbra::cli {

std::string JsonString(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o + "\"";
}

std::string Printable(const std::string& s, bool keepNewlines) {
    std::string o;
    o.reserve(s.size());
    char buf[8];
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            o += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
            o += buf;
            ++i;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

std::string Text(int id, std::initializer_list<std::string> values) {
    return FormatText(LoadMessageOrOwn(id), values);
}

CliView::CliView(OutputMode mode, std::FILE* out)
    : mode_(mode), out_(out), sequences_(mode == OutputMode::Terminal && TerminalSequences(out)) {}

void CliView::SetTerminalSequences(bool read) {
    std::lock_guard lock(outMutex_);
    sequences_ = read;
}

// Back to the start of the bar's line, emptied: with ESC [ K where the terminal reads
// it, else drawn over with blanks (the bar never fills the last column).
std::string CliView::ClearLine() const {
    if (sequences_) return "\r\x1b[K";
    return "\r" + std::string(static_cast<std::size_t>(std::max(TerminalColumns(out_) - 1, 0)), ' ') + "\r";
}

void CliView::PrintLine(const std::string& text, const std::string& shown, bool said) {
    if (mode_ != OutputMode::Json) {
        FlushPending();
        // The same line again tells nothing new (a tick showing its status once more).
        if (text == lastText_) return;
        lastText_ = text;
        if (said) lastSaid_ = text;
    }
    // On a terminal the line goes above the progress bar, which is drawn again below it.
    const bool bar = barShown_;
    if (bar) std::fputs(ClearLine().c_str(), out_);
    barShown_ = false;
    // Every line passes here: whatever text it carries cannot steer the terminal.
    // (JSON lines are escaped already and come through unchanged.)
    std::fputs(Printable(shown, true).c_str(), out_);
    std::fputc('\n', out_);
    if (bar) Redraw();
    std::fflush(out_);
}

void CliView::FlushPending() {
    if (pending_.empty()) return;
    if (quiet_) {
        // Held only for the result line, which may take it back; never printed.
        pending_.clear();
        pendingShown_.clear();
        return;
    }
    const std::string text = std::exchange(pending_, std::string());
    PrintLine(text, std::exchange(pendingShown_, std::string()));
}

// A status or box line waits for the next line: the same text then is said once.
void CliView::HoldBack(const std::string& text, const std::string& shown) {
    if (text == pending_) return;
    FlushPending();
    if (text == lastSaid_) return;
    pending_ = text;
    pendingShown_ = shown;
}

std::string CliView::TakePending() {
    std::lock_guard lock(outMutex_);
    pendingShown_.clear();
    return std::exchange(pending_, std::string());
}

void CliView::FinishLine() {
    std::lock_guard lock(outMutex_);
    FlushPending();
    if (barShown_) {
        std::fputc('\n', out_);
        barShown_ = false;
        std::fflush(out_);
    }
}

namespace {

// `text` cut to at most `columns` terminal columns. CJK and full-width characters
// take two columns; a cut never splits a UTF-8 sequence. `usedColumns` receives
// the columns the result takes.
std::string FitColumns(const std::string& text, int columns, int* usedColumns = nullptr) {
    int used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = text.size() - i;
        char32_t cp = len == 1 ? c : static_cast<char32_t>(c & (0x7F >> len));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const int w = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                              (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                              (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6)
                          ? 2
                          : 1;
        if (used + w > columns) break;
        used += w;
        i += len;
    }
    if (usedColumns) *usedColumns = used;
    return text.substr(0, i);
}

std::string Clock(std::chrono::seconds s) {
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(s.count() / 60), static_cast<int>(s.count() % 60));
    return text;
}

}  // namespace

std::string TimeText(std::chrono::seconds elapsed, int percent) {
    // An estimate only once the rate says something: a few percent and seconds in.
    if (percent < 3 || percent >= 100 || elapsed < std::chrono::seconds(3)) return Text(3652, {Clock(elapsed)});
    const auto left = std::chrono::seconds(elapsed.count() * (100 - percent) / percent);
    return Text(3651, {Clock(elapsed), Clock(left)});
}

void CliView::Redraw() {
    // Called with outMutex_ held. One bar line, redrawn in place: it must never wrap,
    // or the carriage return would leave the wrapped part behind.
    constexpr int kWidth = 30;
    const int percent = std::clamp(whole_, 0, 100);
    const int filled = percent * kWidth / 100;
    std::string bar = ClearLine() + "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%% ", percent);
    bar += pct;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - barStart_);
    const std::string time = TimeText(elapsed, percent) + "  ";
    const int columns = TerminalColumns(out_) - 1 - (kWidth + 2 + 1 + 5);
    int timeColumns = 0;
    bar += FitColumns(time, columns, &timeColumns);
    bar += FitColumns(Printable(status_, false), columns - timeColumns);
    std::fputs(bar.c_str(), out_);
    std::fflush(out_);
    barShown_ = true;
    lastDraw_ = std::chrono::steady_clock::now();
}

void CliView::SetWindowOnlyTexts(std::vector<std::string> texts) {
    std::lock_guard lock(outMutex_);
    windowOnly_ = std::move(texts);
}

void CliView::SetQuiet(bool quiet) {
    std::lock_guard lock(outMutex_);
    quiet_ = quiet;
}

std::string CliView::StatusNow() const {
    std::lock_guard lock(outMutex_);
    return status_;
}

void CliView::SetStatusText(const std::string& text) {
    std::lock_guard lock(outMutex_);
    if (std::find(windowOnly_.begin(), windowOnly_.end(), text) != windowOnly_.end()) return;
    const bool changed = text != status_;
    status_ = text;
    if (mode_ == OutputMode::Json) {
        if (changed) PrintLine(text, "{\"event\":\"step\",\"text\":" + JsonString(text) + "}");
    } else if (quiet_) {
        // The run's last status is taken back for the result line; nothing else shows.
        if (changed && !text.empty()) pending_ = text;
    } else if (mode_ == OutputMode::Terminal && whole_ > 0) {
        Redraw();
    } else if (changed && !text.empty()) {
        HoldBack(text, text);
    }
}

// The dialog's own position runs per stage and starts again at the network
// module; the command line shows the whole update's instead.
void CliView::SetProgressPos(int pos) {
    std::lock_guard lock(outMutex_);
    progress_ = pos;
}

void CliView::SetWholeProgress(int percent) {
    std::lock_guard lock(outMutex_);
    if (percent <= whole_) return;
    // The time is taken from the start of the write stages.
    if (whole_ < 0) barStart_ = std::chrono::steady_clock::now();
    whole_ = percent;
    switch (mode_) {
        case OutputMode::Terminal:
            // A run refused before anything is written draws no bar at 0 %.
            if (percent > 0 && !quiet_) Redraw();
            break;
        case OutputMode::Plain: break;  // the step texts carry the stage's percentage
        case OutputMode::Json:
            PrintLine({}, "{\"event\":\"progress\",\"percent\":" + std::to_string(percent) + "}");
            break;
    }
}

void CliView::EnableUpdateButton(bool) {}

BoxAnswer CliView::ShowMessageBox(const std::string& text, BoxStyle style) {
    std::lock_guard lock(outMutex_);
    boxes_.push_back(text);
    if (mode_ == OutputMode::Json) {
        PrintLine(text, "{\"event\":\"message\",\"text\":" + JsonString(text) + "}");
    } else if (quiet_) {
        pending_ = text;
    } else {
        // Said already when it repeats the status just set: once is enough.
        HoldBack(text, ">> " + text);
    }
    // Nobody is there to answer: a question (only the Close button asks one) is
    // answered No, so nothing is ever abandoned by the command line.
    return style == BoxStyle::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
}

void CliView::SetCaption(const std::string& text) {
    if (text.empty()) return;
    Note("title", text);
}

void CliView::Note(const std::string& kind, const std::string& text) {
    std::lock_guard lock(outMutex_);
    // Quiet: what the command was asked for (the list, the check) and what went wrong.
    if (quiet_ && mode_ != OutputMode::Json && kind != "result" && kind != "error" && kind != "warning" &&
        kind != "logger" && kind != "check")
        return;
    if (mode_ == OutputMode::Json)
        PrintLine(text, "{\"event\":" + JsonString(kind) + ",\"text\":" + JsonString(text) + "}");
    else
        PrintLine(text, text);
}

void CliView::Log(const std::string& text) {
    std::lock_guard lock(outMutex_);
    if (quiet_ && mode_ != OutputMode::Json) return;
    if (mode_ == OutputMode::Json) {
        PrintLine(text, "{\"event\":\"log\",\"text\":" + JsonString(text) + "}");
        return;
    }
    // A tick logs its line again while nothing moves (the module's erase pause);
    // a box or status is logged with its own text, which is said already.
    if (text == lastLog_ || text == pending_ || text == lastSaid_) return;
    if (std::find(windowOnly_.begin(), windowOnly_.end(), text) != windowOnly_.end()) return;
    lastLog_ = text;
    // A log line is one line: a line feed in it is shown escaped.
    const std::string line = "  . " + Printable(text, false);
    PrintLine(line, line, false);
}

void CliView::Event(const std::string& jsonObject) {
    std::lock_guard lock(outMutex_);
    PrintLine(jsonObject, jsonObject);
}

void CliView::StartTimer(int id, int periodMs) {
    KillTimer(id);
    const auto period = std::chrono::milliseconds(periodMs);
    timers_.push_back({id, period, std::chrono::steady_clock::now() + period});
}

void CliView::KillTimer(int id) {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; }),
                  timers_.end());
}

bool CliView::HasTimers() const { return !timers_.empty(); }

void CliView::SetTimerHandler(void (*handler)(int, void*), void* context) {
    handler_ = handler;
    handlerContext_ = context;
}

void CliView::PumpMessages() {
    const auto now = std::chrono::steady_clock::now();
    {
        // A line held back from before this round waits no longer: the run goes on,
        // so it was not the run's last word. (One a handler shows below may be.)
        std::lock_guard lock(outMutex_);
        FlushPending();
        // Keep the bar alive while the library blocks between status changes.
        if (mode_ == OutputMode::Terminal && barShown_ && now - lastDraw_ > std::chrono::milliseconds(500)) Redraw();
    }
    // Collect first: a handler may start or kill timers.
    std::vector<int> due;
    for (Timer& t : timers_) {
        if (t.due <= now && std::find(running_.begin(), running_.end(), t.id) == running_.end()) {
            due.push_back(t.id);
            t.due = now + t.period;
        }
    }
    for (int id : due) {
        // A timer killed by an earlier handler of this round does not tick.
        if (std::none_of(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; })) continue;
        running_.push_back(id);
        if (handler_) handler_(id, handlerContext_);
        running_.erase(std::find(running_.begin(), running_.end(), id));
    }
}

void CliView::RunUntilIdle() {
    while (!timers_.empty()) {
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; })->due;
        std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
        PumpMessages();
    }
}

}  // namespace nimbra::cli
