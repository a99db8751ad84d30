#pragma once
// Closing the window while a unit is being written: every face asks first,
// and when the user closes anyway the run ends at its next safe point
// (before its next command to the unit, or in a wait), which leaves the unit
// in its bootloader, ready to be programmed again; the window closes once
// the run has ended. Both steps are said on the console and so in the run
// log. While the window waits for a unit it closes at once, as ever.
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

// `run` in a stop scope of `group`: asking the group to stop ends the run
// at its next safe point (the run function sees kavrin::WorkerStopped).
RunFunction stoppable_run(RunFunction run, std::shared_ptr<kavrin::StopGroup> group);

}  // namespace kavrin_upgrade
