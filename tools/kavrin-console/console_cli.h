#pragma once
// The developer console: a small dispatcher. Each subcommand is one
// function in a file of its own that registers itself with a Subcommand
// object at namespace scope.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootloader/unit_runs.h"
#include "simulate.h"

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

struct Subcommand {
    // Registers the subcommand for the dispatcher; `usage` is the argument
    // synopsis, `help` the text that --help shows below it.
    Subcommand(std::string name, std::string usage, std::string summary, std::string help,
               std::function<int(const Args&)> run);
    std::string name, usage, summary, help;
    std::function<int(const Args&)> run;  // the arguments after the name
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
    std::vector<std::string> positional;
};

// Parses --serial, --simulate [N], --sim-revision N, --sim-fault NAME,
// --device ID, --app-baud N, --boot-baud N (also as --app-baud=N) and at
// most `max_positional` plain arguments.
UnitOptions parse_unit_options(const Args& args, size_t max_positional);

// The application rate the window's worker chooses for an image's model.
int application_baudrate_for(int model);

// The help text of the unit options, for the subcommands' help.
extern const char* const UNIT_OPTIONS_HELP;

// The whole program after msg::setup(): dispatch and exit status.
int run(const Args& args);

}  // namespace console
