#pragma once
// The worker: one programming run on a background thread, reporting to the
// window only through the StatusQueue.
#include <functional>
#include <memory>

#include "bootloader/protocol/cmd.h"

namespace kavrin_upgrade {

// One programming run: may post progress codes ("usbconnect",
// "wrong_hardware", "usbdisconnect") into the queue and returns true when
// the unit was programmed. The program runs the embedded image
// (default_task.h); tests run fakes.
using RunFunction = std::function<bool(cmd::StatusQueue& queue)>;

// Returns once the unit of the last run is gone (unplugged), so that the
// next run of batch mode does not program it again. The program's looks
// for the last run's bridge (default_task.h); tests use fakes.
using UnplugWait = std::function<void()>;

class ThreadedTask {
public:
    ThreadedTask(std::shared_ptr<cmd::StatusQueue> queue, RunFunction run_function);

    // Runs run() on a new background thread: nothing waits for it, and a
    // run in progress does not keep the process alive.
    void start();

    // One programming run, then one final code: "success" when the run
    // returned true, "error" otherwise (also when it threw).
    void run();

    // Workers started by start() that have not finished yet.
    static int running();

private:
    std::shared_ptr<cmd::StatusQueue> queue;
    RunFunction run_function;
};

}  // namespace kavrin_upgrade
