/*
 * Keeps one logger's time-stamped lines and folds runs of one event kind into a single counted
 * line. Count opens or extends that run, and FlushCount turns it into a Note. Note flushes first,
 * so a counted run always comes before the line that follows it. Past the cap, lines are only
 * counted as dropped. Lines and Write report the open count and the dropped total without changing
 * state.
 */
#include "simulator/Transcript.h"

#include <cstdio>

namespace nimbra::sim {

Transcript::Transcript(TimePoint origin, Now now) : origin_(origin), now_(std::move(now)) {}

void Transcript::Note(const std::string& text) {
    FlushCount();
    // A count flushed at the cap is dropped like any other line.
    if (lines_.size() >= kCap) {
        dropped_++;
        return;
    }
    const double t = std::chrono::duration<double>(now_() - origin_).count();
    char stamp[32];
    // Seconds with six decimals, right-aligned in eleven columns: 1.5 s gives "   1.500000 ".
    std::snprintf(stamp, sizeof stamp, "%11.6f ", t);
    lines_.push_back(stamp + text);
}

void Transcript::Count(const std::string& kind) {
    if (kind != countKind_) {
        FlushCount();
        countKind_ = kind;
    }
    countN_++;
}

void Transcript::FlushCount() {
    if (countN_ == 0) return;
    // One event writes the kind alone, and three write "kind x3".
    std::string text = countKind_ + (countN_ > 1 ? " x" + std::to_string(countN_) : std::string());
    // Cleared before Note, which calls FlushCount again; that inner call then returns at once
    // instead of recursing.
    countN_ = 0;
    countKind_.clear();
    Note(text);
}

std::vector<std::string> Transcript::Lines() const {
    std::vector<std::string> t = lines_;
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + string` here for an
    // overlapping copy (bugs 105329, 105651).
    if (countN_) t.emplace_back("(pending) ").append(countKind_).append(" x").append(std::to_string(countN_));
    if (dropped_) t.emplace_back("(").append(std::to_string(dropped_)).append(" later lines dropped)");
    return t;
}

void Transcript::Write(std::ostream& out) const {
    for (const std::string& l : lines_) out << l << "\n";
    // Unlike Lines, the open count carries no "(pending)" tag here.
    if (countN_) out << countKind_ << " x" << countN_ << "\n";
    if (dropped_) out << "(" << dropped_ << " later lines dropped)\n";
}

}  // namespace nimbra::sim
