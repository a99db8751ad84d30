#pragma once
// The programming run as the upgrader and the console start it, with the
// development loop beside it: this floor reaches both the run and the loop.
#include <optional>
#include <string>
#include <vector>

#include "bootloader/protocol/cmd.h"
#include "bootloader/run/program_run.h"

namespace commands {

// The whole run. `filename` is the embedded table or a HEX path; with
// `logapplication` the call becomes the development loop (on the link the
// run opened). Returns true when the unit was programmed, verified and
// started (or left its bootloader); run_events::current_cause() tells why a
// run failed. A malformed HEX file's error passes through to the caller
// (the link is closed first).
bool program_unit(const ImageSource& filename, bool logapplication = false,
                  cmd::StatusQueue* queue = nullptr, bool usb = true,
                  std::optional<int> app_baudrate = {}, std::optional<int> boot_baudrate = {},
                  std::optional<std::vector<std::string>> log_to_file = {},
                  RunKind kind = RunKind::Full);

}  // namespace commands
