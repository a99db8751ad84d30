// kavrin-console log: the console logger of the unit's debug output, with
// its key commands and the relay to the unit's modem.
#include <optional>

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
    const int baud = log_options.baud.value_or(options.app_baud.value_or(application_baudrate_for(prog::hw)));
    const bool usb = !options.serial;

    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.serial, options.simulate_count);
    msg::choose_device(options.device);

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
    "log", "[--device ID] [--serial] [--baud N] [--log-to-file WORD,...] [--simulate [N]]",
    "show and log the unit's debug output; keys send commands",
    std::string("Reads the unit's debug lines at the application rate, shows them and writes\n"
                "them with time stamps to ./kavrin-logs/YYYY-MM-DD-5047-log.txt. Lines that\n"
                "hold one of the --log-to-file words also go to the signal-info log\n"
                "(a word with CSQ at most every 30th such line). Press h for the keys,\n"
                "q or Ctrl-C to quit (exit status 1).\n\nOptions:\n"
                "  --baud N         serial rate of the unit's application (default: that of\n"
                "                   the model of the image built into this program)\n"
                "  --log-to-file W  comma-separated words for the signal-info log\n") +
        UNIT_OPTIONS_HELP,
    log_command};

}  // namespace

}  // namespace console
