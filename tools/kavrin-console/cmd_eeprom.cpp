// kavrin-console eeprom: dumps the unit's data EEPROM to the console and to
// "eeprom.txt" in the working directory.
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "bootloader/protocol/commands.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "bootloader/protocol/run_events.h"
#include "bootloader/run/unit_runs.h"
#include "console_cli.h"
#include "progress_screen.h"
#include "prog/prog.h"
#include "simulate.h"
#include "util/console.h"
#include "util/worker_stop.h"

namespace console {

namespace {

struct EepromCommand {
    UnitOptions unit;
    bool verbose = false;
    bool quiet = false;
};

// -q: the dump alone, as eeprom.txt holds it; a failure in one line.
void print_result_alone(bool read) {
    if (!read) {
        kavrin::line("eeprom: failure");
        return;
    }
    std::ifstream dump("eeprom.txt", std::ios::binary);
    std::stringstream text;
    text << dump.rdbuf();
    kavrin::out(text.str());
}

int eeprom(const EepromCommand& command) {
    const UnitOptions& options = command.unit;
    if (command.verbose && command.quiet) throw UsageError("-v and -q do not go together");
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
    ProgressScreen::Options screen_wanted;
    screen_wanted.draw = progress_can_be_drawn();
    screen_wanted.verbose = command.verbose;
    screen_wanted.quiet = command.quiet;
    screen_wanted.command = "eeprom";
    std::optional<ProgressScreen> screen;
    if (ProgressScreen::wanted(screen_wanted)) screen.emplace(screen_wanted);
    std::optional<run_events::ObserverScope> observing;
    if (screen) observing.emplace(*screen->unit(0));
    try {
        const bool read = commands::read_eeprom(nullptr, !options.serial);
        if (screen) screen->finished(0, read ? "success" : "failure");
        observing.reset();
        screen.reset();
        if (command.quiet) print_result_alone(read);
        if (read) return EXIT_OK;
    } catch (const kavrin::WorkerStopped& stopped) {
        observing.reset();
        screen.reset();
        if (msg::comport()) msg::close();
        kavrin::line("eeprom: Interrupted: the dump was stopped before its end.");
        return stopped.status;
    }
    // The same statuses as a programming run's, from the cause of the failure.
    return commands::exit_status_of(run_events::current_cause()).value_or(EXIT_FAILED);
}

Subcommand::Run define(CLI::App& app) {
    auto command = std::make_shared<EepromCommand>();
    add_unit_options(app, command->unit);
    add_flag(app, "-v,--verbose", command->verbose,
             "on a terminal, show every bootloader request and its reply\n"
             "beside the progress line (they always go to the detail log,\n"
             "./kavrin-logs/YYYY-MM-DD-eeprom-log.txt)");
    add_flag(app, "-q,--quiet", command->quiet, "print the dump alone (a failure as one line)");
    return [command] { return eeprom(*command); };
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
