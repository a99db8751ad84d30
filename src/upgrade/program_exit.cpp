#include <cstdio>
#include <cstdlib>

#include "util/console_keys.h"
#include "upgrade/program_end.h"
#include "upgrade/threaded_task.h"
#include "util/console.h"

namespace kavrin_upgrade {

void end_process_now(int status) {
#if defined(__MINGW32__)
    // MinGW's run-time has no quick_exit; _Exit ends the process without
    // running destructors either, but also without the handlers that
    // quick_exit would run, so the queued console lines are written and the
    // console is put back here.
    kavrin::flush_console();
    std::fflush(nullptr);
    kavrin::restore_terminal();
    std::_Exit(status);
#else
    std::quick_exit(status);
#endif
}

int finish_program(int status) {
    std::fflush(nullptr);
    kavrin::restore_terminal();
    // A run still in progress is left where it is, without tearing down what
    // its thread still uses.
    if (ThreadedTask::running() > 0) end_process_now(status);
    return status;
}

}  // namespace kavrin_upgrade
