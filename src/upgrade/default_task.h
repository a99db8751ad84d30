#pragma once
// What the program's workers run: one programming run of the embedded image.
#include "bootloader/image/image.h"
#include "upgrade/threaded_task.h"

namespace kavrin_upgrade {

// Sets APPLICATION_BAUDRATE for model `hw`, then runs program_unit with
// `table` and the queue (USB, no rate overrides).
bool program_image(int hw, const kavrin::ImageTable& table, cmd::StatusQueue& queue);

// program_image of the build's embedded image.
RunFunction default_run();

}  // namespace kavrin_upgrade
