// kavrin-console eeprom: dumps the unit's data EEPROM to the console and to
// "eeprom.txt" in the working directory.
#include <memory>
#include <optional>

#include "bootloader/protocol/commands.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "bootloader/protocol/run_events.h"
#include "bootloader/run/unit_runs.h"
#include "console_cli.h"
#include "prog/prog.h"
#include "simulate.h"
#include "util/console.h"
#include "util/worker_stop.h"

namespace console {

namespace {

int eeprom(const UnitOptions& options) {
    // The running application is asked to restart at its own rate: that of
    // the embedded image's model unless given.
    commands::APPLICATION_BAUDRATE =
        options.app_baud.value_or(application_baudrate_for(prog::hw));
    if (options.boot_baud) commands::BOOTLOADER_BAUDRATE = *options.boot_baud;

    // Ctrl-C (and "q" while waiting) stops the dump at its next safe point,
    // before its next command to the unit; the bridge is given back.
    msg::InterruptScope interrupt_scope;
    kavrin::StopGroup group;
    kavrin::StopScope stop_scope(group);
    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.sim, options.serial, options.simulate_count);
    msg::choose_device(options.device);
    try {
        if (commands::read_eeprom(nullptr, !options.serial)) return EXIT_OK;
    } catch (const kavrin::WorkerStopped& stopped) {
        if (msg::comport()) msg::close();
        kavrin::line("eeprom: Interrupted: the dump was stopped before its end.");
        return stopped.status;
    }
    // The same statuses as a programming run's, from the cause of the failure.
    return commands::exit_status_of(run_events::current_cause()).value_or(EXIT_FAILED);
}

Subcommand::Run define(CLI::App& app) {
    auto options = std::make_shared<UnitOptions>();
    add_unit_options(app, *options);
    return [options] { return eeprom(*options); };
}

const Subcommand registration{
    "eeprom", "dump the unit's data EEPROM to the console and eeprom.txt",
    "Waits for the unit, enters its bootloader, reads 512 bytes of data EEPROM,\n"
    "prints them and writes the same dump to eeprom.txt, then starts the\n"
    "application again. The application rate defaults to that of the model of\n"
    "the image built into this program.\n",
    define, EXIT_STATUS_HELP};

}  // namespace

}  // namespace console
