#include "upgrade/default_task.h"

#include "bootloader/link/msg.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/run/program_run.h"
#include "prog/prog.h"
#include "upgrade/texts.h"
#include "util/worker_stop.h"

namespace kavrin_upgrade {

bool program_image(int hw, const kavrin::ImageTable& table, cmd::StatusQueue& queue) {
    commands::APPLICATION_BAUDRATE = application_baudrate_for(hw);
    return commands::program_unit(std::cref(table), false, &queue);
}

RunFunction default_run() {
    return [](cmd::StatusQueue& queue) {
        try {
            return program_image(prog::hw, prog::prog(), queue);
        } catch (const kavrin::WorkerStopped&) {
            // The run ends early (close_during_run.h): the link is given
            // back before the program goes on.
            if (msg::comport()) msg::close();
            throw;
        }
    };
}

}  // namespace kavrin_upgrade
