#include "upgrade/default_task.h"

#include "bootloader/protocol/commands.h"
#include "bootloader/run/program_run.h"
#include "prog/prog.h"
#include "upgrade/texts.h"

namespace kavrin_upgrade {

bool program_image(int hw, const kavrin::ImageTable& table, cmd::StatusQueue& queue) {
    commands::APPLICATION_BAUDRATE = application_baudrate_for(hw);
    return commands::program_unit(std::cref(table), false, &queue);
}

RunFunction default_run() {
    return [](cmd::StatusQueue& queue) { return program_image(prog::hw, prog::prog(), queue); };
}

}  // namespace kavrin_upgrade
