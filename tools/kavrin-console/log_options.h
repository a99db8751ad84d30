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
    Args rest;                                         // everything else, in order
};

// Takes --log-to-file (both subcommands) and, when `with_baud`, --baud out of
// `args`; both also in the form --option=value. Raises UsageError for a
// missing value, an empty word or a rate outside 300..3000000.
LogOptions take_log_options(const Args& args, bool with_baud);

// Prints where the logger writes: the main log and the signal-info log of
// today, as full paths.
void print_log_files();

}  // namespace console
