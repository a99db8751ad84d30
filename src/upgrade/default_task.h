#pragma once
// What the program's workers run: one programming run of the embedded image.
#include "bootloader/image/image.h"
#include "upgrade/threaded_task.h"

namespace kavrin_upgrade {

// Sets APPLICATION_BAUDRATE for model `hw`, then runs program_unit with
// `table` and the queue (USB, no rate overrides).
bool program_image(int hw, const kavrin::ImageTable& table, cmd::StatusQueue& queue);

// program_image of the build's embedded image. Each run notes the bridge it
// held, for default_unplug_wait.
RunFunction default_run();

// Returns once the bridge that the last default_run held is no longer
// connected (looked for every 0.2 s on the project's clock); at once when no
// run held one.
UnplugWait default_unplug_wait();

}  // namespace kavrin_upgrade
