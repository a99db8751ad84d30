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
};

// Adds --log-to-file (both subcommands) to a subcommand; both also in the
// form --option=value. An empty word is refused.
void add_log_to_file(CLI::App& app, LogOptions& options);

// Prints where the logger writes: the main log and the signal-info log of
// today, as full paths.
void print_log_files();

}  // namespace console
