#include "upgrade/close_during_run.h"

namespace kavrin_upgrade {

RunFunction stoppable_run(RunFunction run, std::shared_ptr<kavrin::StopGroup> group) {
    return [run = std::move(run), group = std::move(group)](cmd::StatusQueue& queue) {
        kavrin::StopScope scope(*group);
        return run(queue);
    };
}

}  // namespace kavrin_upgrade
