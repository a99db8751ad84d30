#pragma once
// The schedule of a paced line (or of the flash): each piece of work is due
// a fixed time after the one before it, so a sleep that lasts longer than
// asked is made up by the pieces after it instead of adding up. The
// schedule starts again from now only once the line was idle.
#include <algorithm>
#include <limits>

#include "util/clock.h"

namespace kavrin::sim {

class Timeline {
public:
    // A caller that comes back within this much of its last piece's end
    // (or of the moment its wait returned) keeps the line busy.
    static constexpr double IDLE_GAP = 0.002;

    // When a piece that arrives at `now` may start: right at the end of the
    // last piece while the line stays busy, otherwise now (and never before
    // the last piece has ended).
    double next_start(double now) const {
        bool busy = now - std::max(end_, back_) <= IDLE_GAP;
        return busy ? end_ : std::max(now, end_);
    }
    // A piece that arrived at `arrived` (a byte queued then): it starts once
    // the line is free, and at once when the line was free before.
    double start_queued(double arrived) const { return std::max(arrived, end_); }

    // Books the piece that starts at `start` and lasts `duration`; returns
    // its end.
    double book(double start, double duration) {
        end_ = start + duration;
        return end_;
    }
    // The caller got the line back at `now` (its wait for the piece ended).
    void came_back(double now) { back_ = now; }
    void restart() { end_ = back_ = -std::numeric_limits<double>::infinity(); }

    // Sleeps on the clock until `due`, when that lies ahead.
    static void sleep_until(double due) {
        kavrin::ExactWaits exact;  // the line's own time, not the host's
        double ahead = due - kavrin::now();
        if (ahead > 0) kavrin::sleep(ahead);
    }

private:
    double end_ = -std::numeric_limits<double>::infinity();
    double back_ = -std::numeric_limits<double>::infinity();
};

}  // namespace kavrin::sim
