// kavrin-console records FILE: what a record written by `program --record`
// says, without other tools: per unit, per version, failures by cause.
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bootloader/run/record_summary.h"
#include "console_cli.h"
#include "util/console.h"
#include "util/utf8_path.h"

namespace console {

namespace {

struct RecordsCommand {
    std::string file;
    // Stays absent without --station. add_text refuses an empty value, so a station that is
    // present has text in it.
    std::optional<std::string> station;
};

// Fails in two places: before any output when the file does not open, and after the summary when
// reading broke off. In the second case the tables are already printed, and the error line and
// exit status 1 tell that they may be incomplete.
int records(const RecordsCommand& command) {
    std::ifstream in(kavrin::utf8_path(command.file), std::ios::binary);
    if (!in.is_open()) {
        kavrin::line("records: Error! Cannot read the record file " + command.file + ".");
        return EXIT_FAILED;
    }
    kavrin::out(commands::summarize_records(in, {command.file, command.station}));
    // A normal end of file sets eofbit and perhaps failbit, but not badbit, so only a real read
    // error counts here.
    if (in.bad()) {
        kavrin::line("records: Error! The record file " + command.file + " could not be read to its end.");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

Subcommand::Run define(CLI::App& app) {
    // The options write into this object while the command line is parsed, after define has
    // returned. The returned closure shares ownership and so keeps it alive until the command has
    // run.
    auto command = std::make_shared<RecordsCommand>();
    add_argument(app, "FILE", command->file, "", /*required=*/true);
    add_text(app, "--station", "NAME", command->station, "only the runs of this station");
    return [command] { return records(*command); };
}

const Subcommand registration{
    "records", "sum up a record written by program --record",
    "Reads a record file of program --record and prints three tables: each unit\n"
    "with its last result and the firmware versions it held before and after\n"
    "that run; each firmware version with the units that got it and what they\n"
    "held before; the failed runs by cause, with their units and the last error\n"
    "text. Before and after: vN rM (version, revision), none (no application),\n"
    "? (not known: an older line, or the header could not be read). Lines that\n"
    "are not a run's are counted and left out. Exit status 0, or 1 when the file\n"
    "cannot be read.\n",
    define};

}  // namespace

}  // namespace console
