// kavrin-console devloop FILE.hex: log the unit's output and reprogram it
// whenever the HEX file changes (or Esc is pressed).
#include <memory>
#include <optional>

#include "bootloader/devtools/program_unit.h"
#include "bootloader/image/image_check.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "console_cli.h"
#include "log_options.h"
#include "simulate.h"
#include "util/console.h"

namespace console {

namespace {

struct DevloopCommand {
    std::string file;
    bool full = false;
    LogOptions log;
    UnitOptions unit;
};

int devloop(const DevloopCommand& command) {
    const LogOptions& log_options = command.log;
    const UnitOptions& options = command.unit;
    const std::string& path = command.file;

    // Read the file before waiting for a unit: the loop starts with a file
    // that is there and well-formed (a malformed one raises the reader's
    // error, which ends the command).
    const auto table = commands::read_hex_to_program(path);
    if (!table) {
        kavrin::line(kavrin::format("Error: Could not read %s!", path.c_str()));
        return EXIT_FAILED;
    }
    const auto image = std::make_unique<commands::MemoryImage>(commands::convert_dict_to_memory(*table));
    // An image the run would refuse (no application, no entry jump, ...)
    // is refused at once, as program refuses it.
    if (auto why = commands::unprogrammable(image->first, image->second)) {
        kavrin::line(kavrin::format("Error: %s: %s; nothing is programmed.", path.c_str(), why->c_str()));
        return EXIT_FAILED;
    }
    const int model = kavrin::image_header(image->first).model();
    const int app_baud = options.app_baud.value_or(application_baudrate_for(model));

    // Ctrl-C from here on (the wait for the bridge included) ends the
    // program with status 1, as in the logger.
    msg::InterruptScope interrupt_scope;
    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.sim, options.serial, options.simulate_count);
    msg::choose_device(options.device);

    apply_monitor_options(log_options);
    msg::set_log_model(model);
    print_log_files();
    // The loop does not end by itself: q, Ctrl-C and the signals end the
    // program with status 1; a failed turn goes back to logging.
    commands::program_unit(path, true, nullptr, !options.serial, app_baud, options.boot_baud,
                           log_options.log_to_file,
                           command.full ? commands::RunKind::Full : commands::RunKind::Changed);
    return EXIT_FAILED;
}

Subcommand::Run define(CLI::App& app) {
    auto command = std::make_shared<DevloopCommand>();
    add_argument(app, "FILE.hex", command->file, "", true);
    add_flag(app, "--full", command->full,
             "reprogram with the full run (erase and write everything)\n"
             "instead of writing only the blocks that changed");
    add_unit_options(app, command->unit);
    add_log_to_file(app, command->log);
    add_monitor_options(app, command->log);
    return [command] { return devloop(*command); };
}

const Subcommand registration{
    "devloop", "log the unit and reprogram it whenever FILE.hex changes",
    "Runs the logger (see 'log --help'); when FILE.hex changes, or Esc is pressed,\n"
    "programs the unit with it and logs again: only the 1 KiB blocks that changed\n"
    "are written (--full: every block), and each turn says how many blocks\n"
    "changed and how long it took, from the file's change to the started\n"
    "application. The file is watched while the unit is silent too; a change is\n"
    "taken once the file has been still for 0.3 s, reads as a whole image and its\n"
    "content differs from the image last programmed. The image last verified on\n"
    "the unit is remembered: one CRC request confirms the unit still holds it,\n"
    "and only the blocks that differ are read, erased and written. A turn that\n"
    "fails says what failed in one line and logging goes on. The application\n"
    "rate defaults to 115200 for model 5047 and 4800 otherwise. Ends with exit\n"
    "status 1 on q, Ctrl-C or a signal.\n",
    define};

}  // namespace

}  // namespace console
