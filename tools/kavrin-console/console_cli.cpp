#include "console_cli.h"

#include <charconv>
#include <exception>
#include <map>

#include "util/console.h"

namespace console {

namespace {

std::map<std::string, const Subcommand*>& registry() {
    static std::map<std::string, const Subcommand*> subcommands;
    return subcommands;
}

const char* const PROGRAM = "kavrin-console";

// Rates the bridge and the adapter can be asked for; anything else is a typo.
constexpr int MIN_BAUD = 300;
constexpr int MAX_BAUD = 3000000;

int parse_baud(const std::string& option, const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < MIN_BAUD || value > MAX_BAUD)
        throw UsageError(option + " needs a baud rate from " + std::to_string(MIN_BAUD) + " to " +
                         std::to_string(MAX_BAUD) + ", not '" + text + "'");
    return value;
}

// Virtual units one program may plug in.
constexpr int MAX_SIMULATED = 16;

int parse_count(const std::string& option, const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > MAX_SIMULATED)
        throw UsageError(option + " needs a count from 1 to " + std::to_string(MAX_SIMULATED) + ", not '" +
                         text + "'");
    return value;
}

void print_overview() {
    std::string text = kavrin::format("Usage: %s COMMAND [OPTIONS] [ARGS]\n\n", PROGRAM);
    text += "The developer's console of the Kavrin upgrader.\n\nCommands:\n";
    for (const auto& [name, sub] : registry())
        text += kavrin::format("  %-10s %s\n", name.c_str(), sub->summary.c_str());
    text += kavrin::format("\nRun '%s COMMAND --help' for the options of a command.\n", PROGRAM);
    text += std::string("\n") + EXIT_STATUS_HELP;
    kavrin::out(text);
}

void print_help(const Subcommand& sub) {
    kavrin::out(kavrin::format("Usage: %s %s %s\n\n%s\n", PROGRAM, sub.name.c_str(),
                               sub.usage.c_str(), sub.help.c_str()));
}

// `command`: the subcommand whose arguments were wrong, whose own help is
// the one to read; empty for the program's.
int usage_error(const std::string& message, const std::string& command = "") {
    kavrin::line(kavrin::format("%s: %s", PROGRAM, message.c_str()));
    const std::string help = command.empty() ? std::string(PROGRAM) : std::string(PROGRAM) + " " + command;
    kavrin::line(kavrin::format("Try '%s --help'.", help.c_str()));
    return EXIT_USAGE;
}

bool wants_help(const Args& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

}  // namespace

const char* const EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  success\n"
    "  1  failure (a bad file, q while waiting, or failures of several kinds)\n"
    "  2  wrong arguments\n"
    "  3  no unit found\n"
    "  4  wrong hardware: the image does not fit the unit\n"
    "  5  the bootloader was not entered\n"
    "  6  erase or write failed\n"
    "  7  the read-back differs from the image\n"
    "  8  the unit did not start its new application (verified, still in its bootloader)\n"
    "  9  the unit was unplugged during the run\n"
    "  10 the unit's bootloader version is not supported\n"
    "  11 the record file cannot be written (--record)\n";

const char* const UNIT_OPTIONS_HELP =
    "  --device ID      the unit to use: a bridge by serial number or path, an adapter\n"
    "                   (with --serial) by port name; default: the first free one\n"
    "  --serial         use the direct serial port (FTDI adapter) instead of the USB bridge\n"
    "  --app-baud N     serial rate of the unit's application\n"
    "  --boot-baud N    serial rate of the unit's bootloader (default 250000)\n"
    "  --simulate [N]   run against N virtual units (default 1), plugged in after a moment\n"    "  --sim-revision N with --simulate: the virtual units' hardware revision (default 1)\n"
    "  --sim-fault F    with --simulate: a fault at a named moment, one of no-unit,\n"
    "                   no-bootloader, old-bootloader, erase-refused, write-refused,\n"
    "                   reply-lost, unplugged-erase, unplugged-write, start-refused\n"
    "  --help           show this help\n";

Subcommand::Subcommand(std::string name_, std::string usage_, std::string summary_,
                       std::string help_, std::function<int(const Args&)> run_)
    : name(std::move(name_)),
      usage(std::move(usage_)),
      summary(std::move(summary_)),
      help(std::move(help_)),
      run(std::move(run_)) {
    registry()[name] = this;
}

int application_baudrate_for(int model) { return model == 5047 ? 115200 : 4800; }

UnitOptions parse_unit_options(const Args& args, size_t max_positional) {
    UnitOptions options;
    bool sim_options = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value_of = [&](const std::string& option) -> std::string {
            if (arg.size() > option.size() && arg.compare(0, option.size() + 1, option + "=") == 0)
                return arg.substr(option.size() + 1);
            if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
            return args[++i];
        };
        auto is_option = [&](const std::string& option) {
            return arg == option || arg.rfind(option + "=", 0) == 0;
        };
        if (arg == "--serial") {
            options.serial = true;
        } else if (is_option("--simulate")) {
            options.simulate = true;
            options.simulate_count = 1;
            // The count is optional: "--simulate app.hex" names a file.
            std::string count;
            if (arg != "--simulate") {
                count = value_of("--simulate");
            } else if (i + 1 < args.size() && !args[i + 1].empty() &&
                       args[i + 1].find_first_not_of("0123456789") == std::string::npos) {
                count = args[++i];
            }
            if (!count.empty()) options.simulate_count = parse_count("--simulate", count);
        } else if (is_option("--sim-revision")) {
            sim_options = true;
            const std::string text = value_of("--sim-revision");
            int value = -1;
            const char* end = text.data() + text.size();
            auto [ptr, ec] = std::from_chars(text.data(), end, value);
            if (text.empty() || ec != std::errc() || ptr != end || value < 0 || value > 255)
                throw UsageError("--sim-revision needs a revision from 0 to 255, not '" + text + "'");
            options.sim.revision = value;
        } else if (is_option("--sim-fault")) {
            sim_options = true;
            options.sim.fault = value_of("--sim-fault");
            if (!known_simulation_fault(options.sim.fault))
                throw UsageError("--sim-fault does not know the fault '" + options.sim.fault + "'");
        } else if (is_option("--device")) {
            options.device = value_of("--device");
            if (options.device.empty()) throw UsageError("--device needs a device id");
        } else if (is_option("--app-baud")) {
            options.app_baud = parse_baud("--app-baud", value_of("--app-baud"));
        } else if (is_option("--boot-baud")) {
            options.boot_baud = parse_baud("--boot-baud", value_of("--boot-baud"));
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option '" + arg + "'");
        } else {
            if (options.positional.size() >= max_positional)
                throw UsageError("unexpected argument '" + arg + "'");
            options.positional.push_back(arg);
        }
    }
    if (sim_options && !options.simulate) throw UsageError("--sim-revision and --sim-fault need --simulate");
    return options;
}

int run(const Args& args) {
    if (args.empty()) return usage_error("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_overview();
        return EXIT_OK;
    }
    auto found = registry().find(args[0]);
    if (found == registry().end()) return usage_error("unknown command '" + args[0] + "'");
    const Subcommand& sub = *found->second;
    const Args rest(args.begin() + 1, args.end());
    if (wants_help(rest)) {
        print_help(sub);
        return EXIT_OK;
    }
    try {
        return sub.run(rest);
    } catch (const UsageError& e) {
        return usage_error(e.what(), sub.name);
    } catch (const std::exception& e) {
        // A malformed HEX file, say: its message ends the run.
        kavrin::line(kavrin::format("%s %s: Error! %s", PROGRAM, sub.name.c_str(), e.what()));
        return EXIT_FAILED;
    }
}

}  // namespace console
