#include "upgrade/threaded_task.h"

#include <atomic>
#include <exception>
#include "util/console.h"
#include "util/sync.h"
#include "util/worker_context.h"

namespace kavrin_upgrade {

namespace {
std::atomic<int> workers_running{0};
}

ThreadedTask::ThreadedTask(std::shared_ptr<cmd::StatusQueue> queue, RunFunction run_function)
    : queue(std::move(queue)), run_function(std::move(run_function)) {}

void ThreadedTask::start() {
    ++workers_running;
    // The thread holds its own copy of the task, so the task object may go
    // away while the run goes on.
    kavrin::Thread([task = *this]() mutable {
        {
            // The run's own state (its link and transport above all) and the
            // task itself are torn down before the worker counts as
            // finished: a program that ends once no worker runs must never
            // end under that teardown.
            ThreadedTask own = std::move(task);
            kavrin::WorkerContext context;
            // A command's line is begun before its reply completes it: the
            // window's own lines (a close during the run) must not land in
            // the middle of it.
            kavrin::ConsoleTag whole_lines("");
            own.run();
        }
        --workers_running;
    }).detach();
}

void ThreadedTask::run() {
    bool ok = false;
    try {
        ok = run_function && run_function(*queue);
    } catch (const std::exception& e) {
        // A failure that escapes the run still reaches the user as a failure
        // box rather than ending the program.
        kavrin::line(std::string("ThreadedTask: run failed: ") + e.what());
    } catch (...) {
        kavrin::line("ThreadedTask: run failed.");
    }
    queue->put(ok ? cmd::SUCCESS : cmd::ERROR);
}

int ThreadedTask::running() { return workers_running.load(); }

}  // namespace kavrin_upgrade
