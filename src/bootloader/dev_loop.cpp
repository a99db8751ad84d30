// Placeholder until the console logger lands: the loop reports that it is
// missing and ends at once.
#include "bootloader/dev_loop.h"

#include "util/console.h"

namespace commands {

bool development_loop(const ImageSource&, cmd::StatusQueue*, bool,
                      const std::optional<std::vector<std::string>>&) {
    kavrin::line("development_loop: Error! The development loop is not built yet.");
    return false;
}

}  // namespace commands
