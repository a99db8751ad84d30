#pragma once
// Closing the window while a unit is being written: every face asks first,
// and when the user closes anyway the run ends at its next safe point
// (before its next command to the unit, or in a wait), which leaves the unit
// in its bootloader, ready to be programmed again; the window closes once
// the run has ended. Both steps are said on the console and so in the run
// log. While the window waits for a unit it closes at once, as ever.
#include <atomic>
#include <memory>

#include "upgrade/threaded_task.h"
#include "util/worker_stop.h"

namespace kavrin_upgrade {

inline constexpr char CLOSE_QUESTION_TITLE[] = "A unit is being upgraded";
inline constexpr char CLOSE_QUESTION[] =
    "A unit is being written now.\n\n"
    "Closing the window stops the upgrade at its next safe point; the unit then stays in its "
    "bootloader and can be upgraded again.\n\n"
    "Close the window anyway?";
inline constexpr char CLOSING_LINE[] =
    "The window was closed during the run: the run stops at its next safe point, then the program ends.";
inline constexpr char CLOSED_LINE[] = "The run has ended; the window closes as the user asked.";

// What the window holds to stop its run.
class RunStop {
public:
    // The user closed the window anyway: the run ends at its next safe point.
    void window_closed() {
        closed_ = true;
        group_.request(1);
    }
    bool closed() const { return closed_; }
    kavrin::StopGroup& group() { return group_; }

private:
    std::atomic<bool> closed_{false};
    kavrin::StopGroup group_;
};

// `run` in a stop scope of `stop`'s group: a window closed during the run
// ends it at its next safe point (the run function sees
// kavrin::WorkerStopped and may pass it on; the run then counts as failed).
// An end of the program asked inside the run ("q" while it waits for the
// unit) still ends the program, as it does outside a stop scope.
RunFunction stoppable_run(RunFunction run, std::shared_ptr<RunStop> stop);

}  // namespace kavrin_upgrade
