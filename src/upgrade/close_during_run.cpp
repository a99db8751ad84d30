#include "upgrade/close_during_run.h"

#include "util/console.h"

namespace kavrin_upgrade {

RunFunction stoppable_run(RunFunction run, std::shared_ptr<RunStop> stop) {
    return [run = std::move(run), stop = std::move(stop)](cmd::StatusQueue& queue) {
        int status = 1;
        try {
            kavrin::StopScope scope(stop->group());
            return run(queue);
        } catch (const kavrin::WorkerStopped& stopped) {
            if (stop->closed()) {
                kavrin::line("The run was stopped before its end.");
                return false;
            }
            status = stopped.status;
        }
        // Outside the scope: the program's own end, as without one.
        kavrin::end_worker_or_exit(status);
    };
}

}  // namespace kavrin_upgrade
