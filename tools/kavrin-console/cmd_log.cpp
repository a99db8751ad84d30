// kavrin-console log: the console logger of the unit's debug output, with
// its key commands and the relay to the unit's modem.
#include <optional>

#include "bootloader/commands.h"
#include "bootloader/interrupt.h"
#include "bootloader/logger.h"
#include "bootloader/msg.h"
#include "console_cli.h"
#include "log_options.h"
#include "prog/prog.h"
#include "simulate.h"

namespace console {

namespace {

int log_command(const Args& args) {
    const LogOptions log_options = take_log_options(args, true);
    const UnitOptions options = parse_unit_options(log_options.rest, 0);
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

const Subcommand registration{
    "log", "[--device ID] [--baud N] [--log-to-file WORD,...] [--serial] [--app-baud N] [--boot-baud N] [--simulate [N]] [--sim-revision N] [--sim-fault F] [--help]",
    "show and log the unit's debug output; keys send commands",
    std::string("Reads the unit's debug lines at the application rate, shows them and writes\n"
                "them with time stamps to ./kavrin-logs/YYYY-MM-DD-5047-log.txt. Lines that\n"
                "hold one of the --log-to-file words also go to the signal-info log\n"
                "(a word with CSQ at most every 30th such line). Press h for the keys,\n"
                "q or Ctrl-C to quit (exit status 1). Key r restarts the unit through its\n"
                "bootloader and logs on at the logging rate.\n\nOptions:\n"
                "  --baud N         logging rate, the serial rate of the unit's application\n"
                "                   (default: --app-baud, else that of the model of the image\n"
                "                   built into this program)\n"
                "  --log-to-file W  comma-separated words for the signal-info log\n") +
        UNIT_OPTIONS_HELP,
    log_command};

}  // namespace

}  // namespace console
