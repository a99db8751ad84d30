// kavrin-console log: the console logger of the unit's debug output, with
// its key commands and the relay to the unit's modem.
#include <memory>
#include <optional>

#include "bootloader/protocol/commands.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/link/msg.h"
#include "console_cli.h"
#include "log_options.h"
#include "prog/prog.h"
#include "simulate.h"

namespace console {

namespace {

struct LogCommand {
    LogOptions log;
    UnitOptions unit;
};

int log_command(const LogCommand& command) {
    const LogOptions& log_options = command.log;
    const UnitOptions& options = command.unit;
    // Key r restarts the unit through its bootloader: the application is
    // asked to restart at its own rate, as in devloop and eeprom.
    const int model_rate = application_baudrate_for(prog::hw);
    commands::APPLICATION_BAUDRATE = options.app_baud.value_or(log_options.baud.value_or(model_rate));
    commands::BOOTLOADER_BAUDRATE = options.boot_baud.value_or(commands::DEFAULT_BOOTLOADER_BAUDRATE);
    const int baud = log_options.baud.value_or(commands::APPLICATION_BAUDRATE);
    const bool usb = !options.serial;

    msg::InterruptScope interrupt_scope;
    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.sim, options.serial, options.simulate_count);
    msg::choose_device(options.device);

    apply_monitor_options(log_options);
    msg::set_log_model(prog::hw);
    print_log_files();
    msg::init(usb);
    // Logs until q or Ctrl-C ends the program. When the bridge goes, the
    // link waits for it and logging starts again; Esc (nothing to
    // reprogram here) starts a new log as well.
    for (;;) {
        msg::release();
        msg::app_logger(baud, std::nullopt, true, log_options.log_to_file);
        if (usb) {
            msg::close();
            msg::init(usb);
        }
    }
}

Subcommand::Run define(CLI::App& app) {
    auto command = std::make_shared<LogCommand>();
    add_unit_options(app, command->unit);
    add_baud(app, "--baud", command->log.baud,
             "logging rate, the serial rate of the unit's application\n"
             "(default: --app-baud, else that of the model of the image\n"
             "built into this program)");
    add_log_to_file(app, command->log);
    add_monitor_options(app, command->log);
    return [command] { return log_command(*command); };
}

const Subcommand registration{
    "log", "show and log the unit's debug output; keys send commands",
    "Reads the unit's debug lines at the application rate, shows them and writes\n"
    "them with time stamps to ./kavrin-logs/YYYY-MM-DD-5047-log.txt. Lines that\n"
    "hold one of the --log-to-file words also go to the signal-info log\n"
    "(a word with CSQ at most every 30th such line). Press h for the keys,\n"
    "q or Ctrl-C to quit (exit status 1). Key r restarts the unit through its\n"
    "bootloader and logs on at the logging rate.\n"
    "The log is named by the unit's model and its bridge's serial number\n"
    "(YYYY-MM-DD-MODEL-SERIAL-log.txt), so two loggers never share a file;\n"
    "--log-file chooses the file. The relay's traffic (F4) goes to the log too.\n",
    define};

}  // namespace

}  // namespace console
