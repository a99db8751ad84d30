/*
 * Picks between a single flashing run and the development loop, which gets its link from
 * run_on_link.
 */
#include "bootloader/devtools/program_unit.h"

#include "bootloader/devtools/dev_loop.h"

namespace commands {

bool program_unit(const ImageSource& filename, bool logapplication, cmd::StatusQueue* queue, bool usb,
                  std::optional<int> app_baudrate, std::optional<int> boot_baudrate,
                  std::optional<std::vector<std::string>> log_to_file, RunKind kind) {
    // Without the loop, log_to_file goes unused. The loop's lambda below borrows the arguments by
    // reference, so it must not outlive this call.
    if (!logapplication) return flash_unit(filename, queue, usb, app_baudrate, boot_baudrate, kind);
    return run_on_link(queue, usb, app_baudrate, boot_baudrate,
                       [&] { return development_loop(filename, queue, usb, log_to_file, kind); });
}

}  // namespace commands
