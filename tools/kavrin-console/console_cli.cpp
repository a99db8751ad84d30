/*
 * Turns a command line into one call of a registered subcommand and its outcome into an exit
 * status. Subcommand objects enter themselves in a registry when they are constructed; run() then
 * builds a CLI11 parser from the registry, letting each subcommand's define add its options and
 * return the closure to execute. The add_ helpers bind options to variables of the caller, which
 * must live until that closure has run. Define has to come before the arguments are rewritten,
 * because it also fills the table of options whose value may be left out. Wrong arguments, found
 * by the parser, an option callback or the command itself, end in the same two-line message and
 * EXIT_USAGE.
 */
#include "console_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>

#include "common/cli_text.h"
#include "sim/simulation_faults.h"
#include "util/console.h"

namespace console {

namespace {

// The vector is a local static so that it exists at the first call. Subcommands are
// namespace-scope objects in several source files, whose order of construction the language leaves
// open; a plain global here might be used before it is constructed.
std::vector<const Subcommand*>& registry() {
    static std::vector<const Subcommand*> subcommands;
    return subcommands;
}

const char* const PROGRAM = "kavrin-console";

// Options whose value may be left out, with the value they then take:
// "--simulate" alone is "--simulate 1". The value is taken only when the
// next argument is a plain number, so that "--simulate app.hex" names a file.
std::map<std::string, std::string>& optional_values() {
    // Filled by add_simulate while run() calls the defines, and read by with_optional_values_given
    // after that.
    static std::map<std::string, std::string> options;
    return options;
}

// Joins each option of optional_values() to its value with "=", so that the parser never has to
// decide whether the next argument belongs to it. The whole argument is looked up, so
// "--simulate=3" is not found in the table and passes through unchanged.
Args with_optional_values_given(const Args& args) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // From "--" on the arguments are no options any more; they are copied as they are, the
            // "--" included.
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        const auto found = optional_values().find(arg);
        if (found == optional_values().end()) {
            out.push_back(arg);
        } else if (i + 1 < args.size() && !args[i + 1].empty() &&
                   args[i + 1].find_first_not_of("0123456789") == std::string::npos) {
            // "--simulate 3" becomes "--simulate=3". The increment skips the number, which would
            // otherwise be passed on a second time as an argument of its own.
            out.push_back(arg + "=" + args[++i]);
        } else {
            // "--simulate app.hex" becomes "--simulate=1" and leaves app.hex for the next round of
            // the loop.
            out.push_back(arg + "=" + found->second);
        }
    }
    return out;
}

// Accepts a decimal number from low to high, both included, and nothing around it. For "12x"
// from_chars stops at the x, so ptr is not end; a number too large for int sets ec; a leading
// space or plus sign is refused as well. Each case gives the same message, which names the option,
// the range and the text.
int parse_number(const std::string& option, const std::string& text, int low, int high, const char* what) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        throw UsageError(option + " needs " + what + " from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + text + "'");
    return value;
}

using cli_text::label_of;

// The usage line and the option list come from the parser's own definitions, so an option added in
// a define shows up here without further work.
std::string help_of(const Subcommand& sub, const CLI::App& app) {
    std::string text = cli_text::usage_of(std::string(PROGRAM) + " " + sub.name, app) + "\n" + sub.help;
    const std::string options = cli_text::options_of(app);
    if (!options.empty()) text += "\nOptions:\n" + options;
    if (!sub.epilog.empty()) text += "\n" + sub.epilog;
    return text;
}

std::string overview() {
    // Sorts a copy: run() pairs registry() with its parsers by index, so the registry itself must
    // keep its order.
    std::vector<const Subcommand*> sorted = registry();
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::string text = kavrin::format("Usage: %s COMMAND [OPTIONS] [ARGS]\n\n", PROGRAM);
    text += "The developer's console of the Kavrin upgrader.\n\nCommands:\n";
    for (const auto* sub : sorted) text += kavrin::format("  %-10s %s\n", sub->name.c_str(), sub->summary.c_str());
    text += kavrin::format("\nRun '%s COMMAND --help' for the options of a command.\n", PROGRAM);
    text += std::string("\n") + EXIT_STATUS_HELP;
    return text;
}

// `command`: the subcommand whose arguments were wrong, whose own help is
// the one to read; empty for the program's.
int usage_error(const std::string& message, const std::string& command = "") {
    kavrin::line(kavrin::format("%s: %s", PROGRAM, message.c_str()));
    const std::string help = command.empty() ? std::string(PROGRAM) : std::string(PROGRAM) + " " + command;
    kavrin::line(kavrin::format("Try '%s --help'.", help.c_str()));
    return EXIT_USAGE;
}

// The parser's complaint in the words of this program.
std::string message_of(const CLI::ParseError& error, const CLI::App& root, const CLI::App* command) {
    const std::string what = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        // The argument left over may be held by a subcommand's parser, so the search includes the
        // subcommands.
        const auto extras = root.remaining(true);
        const std::string first = extras.empty() ? what : extras.front();
        // "--foo=3" is reported as '--foo'. A lone "-" is no option and goes on to the cases
        // below.
        if (first.size() > 1 && first[0] == '-') return "unknown option '" + first.substr(0, first.find('=')) + "'";
        // With no subcommand recognised, the first leftover word stood where the command's name
        // belongs.
        if (!command) return "unknown command '" + first + "'";
        return "unexpected argument '" + first + "'";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) && command) {
        // Names the first required option that was not given, by its label; if there is none, the
        // parser's own text is used at the end.
        for (const CLI::Option* option : command->get_options())
            if (option->get_required() && option->count() == 0)
                return command->get_name() + " needs " + label_of(*option);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        // "--baud: 1 required N missing": the option at the end of the line.
        const size_t colon = what.find(": ");
        if (colon != std::string::npos && what.find(" missing") != std::string::npos)
            return what.substr(0, colon) + " needs a value";
    }
    return what;
}

}  // namespace

// A pointer to a literal is initialised before any constructor runs at start-up. Subcommands in
// other source files can therefore copy this text into their epilog while they register. The
// numbers must agree with the EXIT_ constants that the commands return.
const char* const EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  success\n"
    "  1  failure (a bad file, q while waiting, or failures of several kinds); also when\n"
    "     stopped by Ctrl-C, SIGTERM, SIGHUP or a closed output (each run recorded as\n"
    "     interrupted)\n"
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

// The registry keeps the address of the object, not a copy, so a Subcommand must stay in place
// until run() has ended; the commands define theirs as constants at namespace scope.
Subcommand::Subcommand(std::string name_, std::string summary_, std::string help_, Define define_,
                       std::string epilog_)
    : name(std::move(name_)),
      summary(std::move(summary_)),
      help(std::move(help_)),
      epilog(std::move(epilog_)),
      define(std::move(define_)) {
    registry().push_back(this);
}

void add_flag(CLI::App& app, const std::string& name, bool& target, const std::string& description) {
    app.add_flag(name, target, description);
}

namespace {
// A text option that must not be empty; `store` keeps the value.
void add_nonempty_text(CLI::App& app, const std::string& name, const std::string& value_name,
                       std::function<void(const std::string&)> store, const std::string& description) {
    // The parser calls this function during root.parse(), long after the helper has returned, so
    // it owns its copies of store and name. A UsageError thrown in it passes through the parser to
    // run().
    app.add_option_function<std::string>(
           name,
           [store = std::move(store), name](const std::string& value) {
               if (value.empty()) throw UsageError(name + " needs a value");
               store(value);
           },
           description)
        ->type_name(value_name);
}
}  // namespace

void add_text(CLI::App& app, const std::string& name, const std::string& value_name, std::string& target,
              const std::string& description) {
    add_nonempty_text(app, name, value_name, [&target](const std::string& value) { target = value; }, description);
}

void add_text(CLI::App& app, const std::string& name, const std::string& value_name,
              std::optional<std::string>& target, const std::string& description) {
    // The target stays absent when the option is not given, which lets the caller tell "not given"
    // from any text.
    add_nonempty_text(app, name, value_name, [&target](const std::string& value) { target = value; }, description);
}

// Takes the value as text and leaves the conversion to parse_number, so that a bad rate is
// reported with its range in this program's words. Without the option the target stays absent and
// the caller's value_or picks the default.
void add_baud(CLI::App& app, const std::string& name, std::optional<int>& target, const std::string& description) {
    app.add_option_function<std::string>(
           name,
           [&target, name](const std::string& value) {
               target = parse_number(name, value, MIN_BAUD, MAX_BAUD, "a baud rate");
           },
           description)
        ->type_name("N");
}

// A name without dashes makes a positional argument. One that is not required leaves target as it
// was: program sees an empty file name and takes the embedded image.
void add_argument(CLI::App& app, const std::string& name, std::string& target, const std::string& description,
                  bool required) {
    app.add_option(name, target, description)->type_name("")->required(required);
}

void add_unit_options(CLI::App& app, UnitOptions& options) {
    add_text(app, "--device", "ID", options.device,
             "the unit to use: a bridge by serial number or path, an adapter\n"
             "(with --serial) by port name; default: the first free one");
    add_flag(app, "--serial", options.serial,
             "use the direct serial port (FTDI adapter) instead of the USB bridge");
    add_baud(app, "--app-baud", options.app_baud, "serial rate of the unit's application");
    add_baud(app, "--boot-baud", options.boot_baud, "serial rate of the unit's bootloader (default 250000)");
    add_simulate(app, options,
                 kavrin::format("run against N virtual units (1 to %d, default 1), plugged in\n"
                                "after a moment",
                                MAX_SIMULATED));
    CLI::Option* revision = app.add_option_function<std::string>(
                                   "--sim-revision",
                                   [&options](const std::string& value) {
                                       options.sim.revision =
                                           parse_number("--sim-revision", value, 0, 255, "a revision");
                                   },
                                   "with --simulate: the virtual units' hardware revision (default 1)")
                               ->type_name("N");
    CLI::Option* fault = app.add_option_function<std::string>(
                                "--sim-fault",
                                [&options](const std::string& value) {
                                    // Checked while parsing, so a misspelt fault is a usage error
                                    // and the command does not start.
                                    if (!known_simulation_fault(value))
                                        throw UsageError(kavrin::sim::unknown_simulation_fault(value));
                                    options.sim.fault = value;
                                },
                                "with --simulate: a fault at a named moment, one of no-unit,\n"
                                "no-bootloader, old-bootloader, erase-refused, write-refused,\n"
                                "reply-lost, unplugged-erase, unplugged-write, start-refused,\n"
                                "late-unlock, slow-reader (a busy computer: the unit is programmed)")
                            ->type_name("F");
    // Runs once the subcommand's arguments are all parsed, so --sim-fault may stand before
    // --simulate on the command line. Checking in the options' own callbacks would depend on their
    // order.
    app.parse_complete_callback([&options, revision, fault] {
        if ((revision->count() > 0 || fault->count() > 0) && !options.simulate)
            throw UsageError("--sim-revision and --sim-fault need --simulate");
    });
}

void add_simulate(CLI::App& app, UnitOptions& options, const std::string& description) {
    // Lets "--simulate" stand alone: this entry makes with_optional_values_given add "=1", since
    // the option defined below needs a value.
    optional_values()["--simulate"] = "1";
    app.add_option_function<std::string>(
           "--simulate",
           [&options](const std::string& value) {
               options.simulate = true;
               options.simulate_count = parse_number("--simulate", value, 1, MAX_SIMULATED, "a count");
           },
           description)
        ->type_name("[N]");
}

int application_baudrate_for(int model) { return model == 5047 ? 115200 : 4800; }

// Builds the parser, parses, then runs the chosen command. Parsing and running have separate try
// blocks, because help and parser errors can come only from the first, while the second also turns
// any other standard exception into a line and EXIT_FAILED.
int run(const Args& given) {
    CLI::App root("The developer's console of the Kavrin upgrader.", PROGRAM);
    root.set_help_flag("-h,--help");
    // "/dev/ttyUSB0" and "/path/app.hex" are values, not Windows-style
    // options (which the parser takes by default on Windows); subcommands
    // inherit this.
    root.allow_windows_style_options(false);
    // Zero subcommands are allowed here so that an empty command line reaches the "no command
    // given" message below.
    root.require_subcommand(0, 1);
    // An option given twice is no error; the last one counts, so "--app-baud 4800 --app-baud 9600"
    // gives 9600.
    root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Not entered in commands, so command_given() does not find it and it needs its own check
    // after the parse.
    CLI::App* help_command = root.add_subcommand("help")->group("");
    std::vector<std::pair<CLI::App*, Subcommand::Run>> commands;
    for (const Subcommand* sub : registry()) {
        CLI::App* app = root.add_subcommand(sub->name, sub->summary);
        // The help flag inherited from root is taken away and added again after define, which puts
        // it behind the subcommand's own options.
        app->set_help_flag();
        app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        Subcommand::Run run = sub->define(*app);
        app->set_help_flag("-h,--help", "show this help");
        // One entry per registered subcommand, in registry order; command_given() relies on equal
        // indexes.
        commands.emplace_back(app, std::move(run));
    }
    auto command_given = [&]() -> std::pair<const Subcommand*, CLI::App*> {
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i].first->parsed()) return {registry()[i], commands[i].first};
        return {nullptr, nullptr};
    };

    Args args = with_optional_values_given(given);
    std::reverse(args.begin(), args.end());  // the parser takes them from the back
    try {
        root.parse(args);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so its handler has to come first or asking for help
        // would end as a usage error.
        const auto [sub, app] = command_given();
        kavrin::out(sub ? help_of(*sub, *app) : overview());
        return EXIT_OK;
    } catch (const CLI::ParseError& error) {
        const auto [sub, app] = command_given();
        return usage_error(message_of(error, root, app), sub ? sub->name : "");
    } catch (const UsageError& error) {
        // Thrown by the option callbacks, such as parse_number's for a rate out of range.
        const auto [sub, app] = command_given();
        return usage_error(error.what(), sub ? sub->name : "");
    }
    if (help_command->parsed()) {
        kavrin::out(overview());
        return EXIT_OK;
    }
    const auto [sub, app] = command_given();
    if (!sub) return usage_error("no command given");
    try {
        for (const auto& [command, run] : commands)
            if (command == app) return run();
        return EXIT_FAILED;
    } catch (const UsageError& e) {
        // A command can refuse its options too, as program does for -v with -q; the user gets the
        // same hint and status as for a parse error.
        return usage_error(e.what(), sub->name);
    } catch (const std::exception& e) {
        // A malformed HEX file, say: its message ends the run.
        kavrin::line(kavrin::format("%s %s: Error! %s", PROGRAM, sub->name.c_str(), e.what()));
        return EXIT_FAILED;
    }
}

}  // namespace console
