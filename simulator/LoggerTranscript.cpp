// The simulated logger: the transcript.
#include "LoggerDetail.h"

namespace nimbra::sim {

using namespace logger_detail;

// Past kTranscriptCap, notes are only counted in transcriptDropped_. Each kept note is stamped
// with seconds since origin_, to the microsecond.
void Logger::Note(const std::string& text) {
    FlushCountNote();
    if (transcript_.size() >= kTranscriptCap) {
        transcriptDropped_++;
        return;
    }
    const double t = std::chrono::duration<double>(Clock::now() - origin_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%11.6f ", t);
    transcript_.push_back(stamp + text);
}

// Consecutive notes of one kind collapse into a single counted note.
void Logger::NoteCount(const std::string& kind) {
    if (kind != countKind_) {
        FlushCountNote();
        countKind_ = kind;
    }
    countN_++;
}

void Logger::FlushCountNote() {
    if (countN_ == 0) return;
    std::string text = countKind_ + (countN_ > 1 ? " x" + std::to_string(countN_) : std::string());
    // countN_ is cleared before Note because Note calls FlushCountNote, which would otherwise
    // recurse.
    countN_ = 0;
    countKind_.clear();
    Note(text);
}

}  // namespace nimbra::sim
