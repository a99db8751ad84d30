#pragma once
// Options of the logger's subcommands (log, devloop) beside the unit options.
#include <optional>
#include <string>
#include <vector>

#include "console_cli.h"

namespace console {

struct LogOptions {
    std::optional<int> baud;                           // --baud N
    std::optional<std::vector<std::string>> log_to_file;  // --log-to-file WORD,...
    std::optional<std::string> log_file;               // --log-file PATH
    bool timestamps = false;                           // --timestamps
    std::string colour = "auto";                       // --color WHEN
};

// Adds --log-to-file (both subcommands) to a subcommand; both also in the
// form --option=value. An empty word is refused.
void add_log_to_file(CLI::App& app, LogOptions& options);

// Adds --log-file PATH, --timestamps and --color WHEN (both subcommands).
void add_monitor_options(CLI::App& app, LogOptions& options);
// Hands the monitor options to the logger; call before print_log_files.
void apply_monitor_options(const LogOptions& options);
// Whether the screen takes colour: WHEN is "always", "never" or "auto" (a
// terminal on standard output, NO_COLOR unset or empty, TERM not "dumb").
bool colour_wanted(const std::string& when);

// Prints where the logger writes: the main log and the signal-info log of
// today, as full paths.
void print_log_files();

}  // namespace console
