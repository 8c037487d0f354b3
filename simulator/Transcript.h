// The transcript of one logger: time-stamped lines, with runs of the same minor event
// (ignored bytes, unanswered pokes) folded into one counted line.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "simulator/ModelTypes.h"

namespace nimbra::sim {

class Transcript {
public:
    using Now = std::function<TimePoint()>;
    // Stamps are seconds from `origin` on the clock `now` reads (the loop's).
    Transcript(TimePoint origin, Now now);

    void Note(const std::string& text);
    // One more event of `kind`; the counted line is written when another line follows.
    void Count(const std::string& kind);
    void FlushCount();

    // The lines so far, a count still open and the number of lines dropped at the cap.
    std::vector<std::string> Lines() const;
    // The evidence file's form of the same.
    void Write(std::ostream& out) const;

private:
    static constexpr std::size_t kCap = 200000;

    TimePoint origin_;
    Now now_;
    std::vector<std::string> lines_;
    std::size_t dropped_ = 0;
    std::string countKind_;
    std::size_t countN_ = 0;
};

}  // namespace nimbra::sim
