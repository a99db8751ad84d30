/*
 * Defines the logger's command line options and hands the parsed values on to the logger. The add_
 * functions bind callbacks to a LogOptions object by reference, so it must outlive the parsing; a
 * bad value throws UsageError from inside the callback. After parsing, apply_monitor_options()
 * passes the settings on, and print_log_files() then shows the file names that result.
 */
#include "log_options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>

#include "bootloader/devtools/logger.h"
#include "util/console.h"
#include "util/console_code_page.h"

namespace console {

namespace {

// Splits at each comma and keeps blanks as they are. "ab,cd" gives "ab" from position 0, then "cd"
// from position 3, where no further comma ends the loop. An empty text, a doubled comma or one at
// either end leaves an empty word and is refused.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An empty word would match every line.
        if (word.empty()) throw UsageError("--log-to-file needs words separated by commas, not '" + text + "'");
        words.push_back(word);
        if (comma == std::string::npos) return words;
        start = comma + 1;
    }
}

}  // namespace

// The callback runs only when the option is given, so log_to_file otherwise stays without a value,
// which differs from a list of words.
void add_log_to_file(CLI::App& app, LogOptions& options) {
    app.add_option_function<std::string>(
           "--log-to-file", [&options](const std::string& value) { options.log_to_file = split_words(value); },
           "comma-separated words for the signal-info log")
        ->type_name("WORD,...");
}

void add_monitor_options(CLI::App& app, LogOptions& options) {
    app.add_option_function<std::string>(
           "--log-file",
           [&options](const std::string& value) {
               if (value.empty()) throw UsageError("--log-file needs a value");
               options.log_file = value;
           },
           "write the main log to PATH (the signal-info log beside it,\n"
           "named with -signal-info before the extension); default:\n"
           "./kavrin-logs/YYYY-MM-DD-MODEL-SERIAL-log.txt, by the unit's\n"
           "model and its bridge's serial number")
        ->type_name("PATH");
    app.add_flag("--timestamps", options.timestamps,
                 "show each of the unit's lines with the time it came (key T\n"
                 "switches; the log files always have the time)");
    app.add_option_function<std::string>(
           "--color",
           [&options](const std::string& value) {
               // Checked before it is stored, because colour_wanted() would quietly treat an
               // unknown word as "never".
               if (value != "auto" && value != "always" && value != "never")
                   throw UsageError("--color needs auto, always or never, not '" + value + "'");
               options.colour = value;
           },
           "colour the unit's error and warning lines: auto (on a\n"
           "terminal, unless NO_COLOR is set), always or never")
        ->type_name("WHEN");
}

bool colour_wanted(const std::string& when) {
    if (when != "auto") return when == "always";
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set, so only a value with at least one character turns the
    // colour off.
    if (no_colour && *no_colour) return false;
    return kavrin::console_draws_escapes();
}

void apply_monitor_options(const LogOptions& options) {
    // A missing --log-file is passed as an empty string; the two cannot be confused, since the
    // option itself refuses an empty value.
    msg::set_log_file(options.log_file.value_or(""));
    msg::set_screen_timestamps(options.timestamps);
    msg::set_screen_colour(colour_wanted(options.colour));
}

void print_log_files() {
    // Works on the text of the path, so the file need not exist yet: "./logs/a.txt" under /work
    // becomes "/work/logs/a.txt". If the current folder cannot be found, the path is shown as it
    // was given.
    auto full = [](const std::string& path) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(path, ec);
        return ec ? path : absolute.lexically_normal().string();
    };
    kavrin::line("Main log:        " + full(msg::get_log_filename()));
    kavrin::line("Signal-info log: " + full(msg::get_log_filename(msg::SIGNAL_INFO_SUFFIX)));
}

}  // namespace console
