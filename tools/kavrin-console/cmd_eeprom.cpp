// kavrin-console eeprom: dumps the unit's data EEPROM to the console and to
// "eeprom.txt" in the working directory.
#include <optional>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "bootloader/program_run.h"
#include "bootloader/run_events.h"
#include "bootloader/unit_runs.h"
#include "console_cli.h"
#include "prog/prog.h"
#include "simulate.h"

namespace console {

namespace {

int eeprom(const Args& args) {
    const UnitOptions options = parse_unit_options(args, 0);
    // The running application is asked to restart at its own rate: that of
    // the embedded image's model unless given.
    commands::APPLICATION_BAUDRATE =
        options.app_baud.value_or(application_baudrate_for(prog::hw));
    if (options.boot_baud) commands::BOOTLOADER_BAUDRATE = *options.boot_baud;

    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.sim, options.serial, options.simulate_count);
    msg::choose_device(options.device);
    if (commands::read_eeprom(nullptr, !options.serial)) return EXIT_OK;
    // The same statuses as a programming run's, from the cause of the failure.
    return commands::exit_status_of(run_events::current_cause()).value_or(EXIT_FAILED);
}

const Subcommand registration{
    "eeprom", "[--device ID] [--serial] [--app-baud N] [--boot-baud N] [--simulate [N]] [--sim-revision N] [--sim-fault F]",
    "dump the unit's data EEPROM to the console and eeprom.txt",
    std::string("Waits for the unit, enters its bootloader, reads 512 bytes of data EEPROM,\n"
                "prints them and writes the same dump to eeprom.txt, then starts the\n"
                "application again. The application rate defaults to that of the model of\n"
                "the image built into this program.\n\nOptions:\n") +
        UNIT_OPTIONS_HELP + "\n" + EXIT_STATUS_HELP,
    eeprom};

}  // namespace

}  // namespace console
