// The command-line front end's window: prints what the dialog would show, drives
// the core's timers from its own loop, and reports the run's outcome.
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/DialogView.h"

namespace nimbra::cli {

enum class OutputMode { Terminal, Plain, Json };

// One JSON string literal (quotes included), UTF-8 passed through, controls escaped.
std::string JsonString(const std::string& s);

// `s` safe to print on a terminal: control characters (C0, DEL and the C1 range,
// which some terminals obey as escape sequences) become \xNN or \u00NN; with
// `keepNewlines` a line feed stays one (the catalogue's own texts have them).
// Texts from the logger and from files go through it before they are shown.
std::string Printable(const std::string& s, bool keepNewlines);

// The time part of the progress bar: the time since the write began and, once a
// few percent are done, an estimate of the time left at the rate so far.
std::string TimeText(std::chrono::seconds elapsed, int percent);

// The command line's own texts: catalogue entries 3300 and up, in the run's
// language, with their "%s" fields filled in order.
std::string Text(int id, std::initializer_list<std::string> values = {});

// How the view prints, in every mode but JSON:
//  - a line only when it differs from the line printed before it (a pipe or a log
//    gets no repeats of a status that a tick shows again);
//  - a status or box line is held back until the next line (at most until the
//    next round of timers): the same text again is then said once, and the run's
//    result line can take the last one over (TakePending);
//  - texts that belong to the window only (SetWindowOnlyTexts) are never printed;
//  - on a terminal, one progress bar for the whole update (SetWholeProgress), drawn
//    from the first percent written on and never going back, with the time taken
//    and an estimate of the time left; before that, lines (a run refused before it
//    writes draws no bar);
//  - quiet (SetQuiet): only warnings, errors and the result line.
class CliView : public DialogView {
public:
    CliView(OutputMode mode, std::FILE* out);

    void SetStatusText(const std::string& text) override;
    void SetProgressPos(int pos) override;
    void SetWholeProgress(int percent) override;
    void EnableUpdateButton(bool enable) override;
    BoxAnswer ShowMessageBox(const std::string& text, BoxStyle style) override;
    void StartTimer(int id, int periodMs) override;
    void KillTimer(int id) override;
    void PumpMessages() override;
    void SetCaption(const std::string& text) override;

    // The core's OnTimer, called for every due timer.
    void SetTimerHandler(void (*handler)(int id, void* context), void* context);
    // Runs the timers until none is left.
    void RunUntilIdle();
    bool HasTimers() const;

    void SetQuiet(bool quiet);
    // The status line as it stands, from any thread.
    std::string StatusNow() const;

    // Status texts that only make sense in the window (its "press the button"
    // hint, the library's bare "before processing"): ignored.
    void SetWindowOnlyTexts(std::vector<std::string> texts);

    // A line of our own (diagnosis, outcome) in the chosen form.
    void Note(const std::string& kind, const std::string& text);
    // A log line: printed unless it repeats the one before (JSON: every one).
    void Log(const std::string& text);
    void Event(const std::string& jsonObject);  // Json mode: printed as is
    // The last status or box text if it has not been printed yet, taken back
    // (empty if none).
    std::string TakePending();
    // Ends a progress bar line (and prints a line still held back) so that
    // following output starts on a new line.
    void FinishLine();

    const std::vector<std::string>& Boxes() const { return boxes_; }
    const std::string& Status() const { return status_; }
    int Progress() const { return progress_; }
    int WholeProgress() const { return whole_; }
    OutputMode Mode() const { return mode_; }
    // Whether the terminal reads ESC [ K (TerminalSequences); without, the bar's
    // line is drawn over with blanks.
    void SetTerminalSequences(bool read);

private:
    struct Timer {
        int id;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
    };
    void Redraw();
    std::string ClearLine() const;
    // Prints `text` as one line (after the line held back), unless it repeats the
    // line before; `shown` is what is printed for it (the box marker, ...). A line
    // `said` is one of the run's own (not a log line): a status or box repeating it
    // later is not said again.
    void PrintLine(const std::string& text, const std::string& shown, bool said = true);
    void FlushPending();
    void HoldBack(const std::string& text, const std::string& shown);

    OutputMode mode_;
    std::FILE* out_;
    bool sequences_;
    mutable std::mutex outMutex_;  // the worker thread prints its boxes too
    std::vector<Timer> timers_;
    std::vector<int> running_;     // timers whose handler is on the stack
    void (*handler_)(int, void*) = nullptr;
    void* handlerContext_ = nullptr;
    std::vector<std::string> boxes_;
    std::vector<std::string> windowOnly_;
    std::string status_;
    std::string lastText_;    // the text of the line printed last
    std::string lastSaid_;    // ... of the last one that was not a log line
    std::string lastLog_;     // the log line printed last
    std::string pending_;       // the text of a status or box line not printed yet
    std::string pendingShown_;  // ... as it is printed
    int progress_ = 0;
    int whole_ = -1;          // -1: no write stage yet, no bar
    bool barShown_ = false;
    bool quiet_ = false;
    std::chrono::steady_clock::time_point barStart_{};  // the first percent of the whole update
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace nimbra::cli
