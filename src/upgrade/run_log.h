#pragma once
// A copy of every run's console in a dated file of the user's data folder:
// a window started from a desktop has a console nobody sees, and a failed
// run must still leave something to send to support. No toolkit here.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavrin_upgrade {

// Where the run logs go, by the platform's convention:
//   Linux and others: $XDG_DATA_HOME/kavrin/logs (an absolute
//                     XDG_DATA_HOME only), else ~/.local/share/kavrin/logs
//   macOS:            ~/Library/Logs/Kavrin
//   Windows:          %LOCALAPPDATA%\Kavrin\logs
// None when the variables it needs are not set.
std::optional<std::filesystem::path> run_log_folder();

// "<folder>/kavrin_upgrade-YYYY-MM-DD.txt", dated today (local time).
std::filesystem::path run_log_file(const std::filesystem::path& folder);

// Opens today's run log for appending (making its folder), writes a start
// line, and from then on copies all console output into it. Returns the
// file's path, or none (after one console line) when it cannot be written.
std::optional<std::filesystem::path> start_run_log();

// The console's copy into the run log, when one is open: whole lines only,
// a line begun waits for its end (so that another writer's line never lands
// in the middle of it).
void write_run_log(std::string_view text);
// Appends one whole line (without its line end) from a writer beside the
// console: the toolkit's messages, which do not go through the console.
void write_run_log_line(std::string_view text);

}  // namespace kavrin_upgrade
