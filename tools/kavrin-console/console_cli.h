#pragma once
// The developer console: a small dispatcher. Each subcommand is one
// function in a file of its own that registers itself with a Subcommand
// object at namespace scope.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootloader/run/unit_runs.h"
#include "simulate.h"

namespace CLI {
class App;
}

namespace console {

// Exit statuses of the console program. 3 and above tell the failure kinds
// of a programming run apart.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;           // any other failure (bad file, q, ...)
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_UNIT = commands::EXIT_NO_UNIT;
constexpr int EXIT_WRONG_HARDWARE = commands::EXIT_WRONG_HARDWARE;
constexpr int EXIT_NO_BOOTLOADER = commands::EXIT_NO_BOOTLOADER;
constexpr int EXIT_WRITE_FAILED = commands::EXIT_WRITE_FAILED;
constexpr int EXIT_VERIFY_FAILED = commands::EXIT_VERIFY_FAILED;
constexpr int EXIT_NOT_STARTED = commands::EXIT_NOT_STARTED;
constexpr int EXIT_UNPLUGGED = commands::EXIT_UNPLUGGED;
constexpr int EXIT_UNSUPPORTED_BOOTLOADER = commands::EXIT_UNSUPPORTED_BOOTLOADER;
constexpr int EXIT_RECORD_LOST = commands::EXIT_RECORD_LOST;

// The table of exit statuses, as --help shows it.
extern const char* const EXIT_STATUS_HELP;

using Args = std::vector<std::string>;

// A wrong command line; the dispatcher prints the message and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One subcommand. `define` adds the command's options and arguments to its
// parser (CLI11), bound to state of its own, and returns what runs once
// they are parsed. The usage line and the option list of --help are made
// from the options so defined, in the order they were added.
struct Subcommand {
    using Run = std::function<int()>;
    using Define = std::function<Run(CLI::App&)>;
    // Registers the subcommand for the dispatcher; `help` is the text that
    // --help shows between the usage line and the options, `epilog` the
    // text after the options.
    Subcommand(std::string name, std::string summary, std::string help, Define define, std::string epilog = {});
    std::string name, summary, help, epilog;
    Define define;
};

// Options shared by the subcommands that talk to a unit.
struct UnitOptions {
    bool serial = false;    // the direct serial port instead of the USB bridge
    bool simulate = false;  // the virtual unit instead of real hardware
    int simulate_count = 0; // how many virtual units (--simulate N; 1 without N)
    std::string device;     // --device ID: a bridge by serial number or path, an adapter by port name
    std::optional<int> app_baud;
    std::optional<int> boot_baud;
    SimulationSetup sim;    // --sim-revision N, --sim-fault NAME (with --simulate)
};

// Adds --device ID, --serial, --app-baud N, --boot-baud N, --simulate [N],
// --sim-revision N and --sim-fault NAME (each also as --option=value) to a
// subcommand.
void add_unit_options(CLI::App& app, UnitOptions& options);

// Building blocks of the options; the option's name, the value's name (as
// usage and help show it) and the description (lines apart with \n). A
// text option refuses an empty value.
void add_flag(CLI::App& app, const std::string& name, bool& target, const std::string& description);
void add_text(CLI::App& app, const std::string& name, const std::string& value_name, std::string& target,
              const std::string& description);
void add_text(CLI::App& app, const std::string& name, const std::string& value_name,
              std::optional<std::string>& target, const std::string& description);
// --simulate [N]: N virtual units (1 without N).
void add_simulate(CLI::App& app, UnitOptions& options, const std::string& description);
// A serial rate from MIN_BAUD to MAX_BAUD.
void add_baud(CLI::App& app, const std::string& name, std::optional<int>& target, const std::string& description);
// An optional plain argument (FILE.hex); `required` shows it without brackets
// and makes it a must.
void add_argument(CLI::App& app, const std::string& name, std::string& target, const std::string& description,
                  bool required = false);

// Rates the bridge and the adapter can be asked for; anything else is a typo.
constexpr int MIN_BAUD = 300;
constexpr int MAX_BAUD = 3000000;
// Virtual units one program may plug in.
constexpr int MAX_SIMULATED = 16;

// The application rate the window's worker chooses for an image's model.
int application_baudrate_for(int model);

// The whole program after msg::setup(): dispatch and exit status.
int run(const Args& args);

}  // namespace console
