#pragma once
// The development loop: log the unit's output and reprogram it whenever
// its image file changes (or the developer asks for it).
#include <optional>
#include <string>
#include <vector>

#include "bootloader/protocol/cmd.h"
#include "bootloader/run/program_run.h"

namespace commands {

// Runs on the open link that program_unit made; returns false when a
// programming run of the loop failed (the loop has no other end). Every
// turn programs with a run of `kind` and says how many blocks changed and
// how long the turn took.
bool development_loop(const ImageSource& filename, cmd::StatusQueue* queue, bool usb,
                      const std::optional<std::vector<std::string>>& log_to_file,
                      RunKind kind = RunKind::Full);

}  // namespace commands
