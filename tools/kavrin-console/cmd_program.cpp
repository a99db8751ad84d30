// kavrin-console program [FILE.hex]: one programming run, of the embedded
// image or of a HEX file; with --all one run per connected bridge at once.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/protocol/cmd.h"
#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "bootloader/run/run_record.h"
#include "bootloader/run/unit_runs.h"
#include "console_cli.h"
#include "json_events.h"
#include "progress_screen.h"
#include "prog/prog.h"
#include "simulate.h"
#include "digest/sha256.h"
#include "util/console.h"
#include "util/wall_time.h"

namespace console {

namespace {

using commands::UnitRun;

// How long a worker of --all waits for the bridge it was given: it was
// there a moment ago, so one that does not come back is gone.
constexpr double ALL_LINK_WAIT = 10.0;
// How long a single run waits for a virtual unit that never comes.
constexpr double SIMULATED_NO_UNIT_WAIT = 3.0;

struct ProgramOptions {
    bool all = false;
    bool json = false;
    bool changed = false;
    bool verbose = false;  // -v: the request lines on the screen too
    bool quiet = false;    // -q: the result alone
    std::optional<std::string> record;
    std::string station;  // "" : the computer's host name
};

// The image of the run, read once: what the header says is what is written.
struct Image {
    commands::ImageSource source = std::cref(prog::prog());
    int model = prog::hw;
    int revision = prog::rev;
    commands::ImageFacts facts{prog::ver, std::string(prog::gitrev), std::string(prog::source_file),
                               std::string(prog::source_sha256), true};
};

// Reads a HEX file once. Absent, with a line (and `error` saying why), when
// it cannot be read or cannot be programmed; a malformed file raises the
// reader's error. `facts` gets the file's name and SHA-256 as soon as they
// are known, for the record of a refusal too.
std::optional<Image> read_hex_image(const std::string& path, std::string& error, commands::ImageFacts& facts) {
    facts = {std::nullopt, std::nullopt, path, std::nullopt, false};
    facts.sha256 = kavrin::file_sha256_hex(path);
    auto table = commands::read_hex_to_program(path);
    if (!table) {
        error = kavrin::format("Could not read %s!", path.c_str());
        kavrin::line("Error: " + error);
        return std::nullopt;
    }
    // The hash names what was read: a file rebuilt meanwhile is read again
    // by the next program, not recorded under another file's hash.
    if (kavrin::file_sha256_hex(path) != facts.sha256) {
        error = kavrin::format("%s changed while it was read; nothing is programmed.", path.c_str());
        kavrin::line("Error: " + error);
        return std::nullopt;
    }
    auto shared = std::make_shared<const kavrin::ImageTable>(std::move(*table));
    const auto memory = std::make_unique<commands::MemoryImage>(commands::convert_dict_to_memory(*shared));
    // Refused before a unit is waited for: the run would refuse it too, but
    // only after entering the unit's bootloader.
    if (auto why = commands::unprogrammable(memory->first, memory->second)) {
        error = kavrin::format("%s: %s; nothing is programmed.", path.c_str(), why->c_str());
        kavrin::line("Error: " + error);
        if (const auto gap = commands::first_gap(*shared)) {
            const std::string said = commands::gap_text(*gap);
            kavrin::line("Error: " + path + ": " + said);
            error += " " + said;
        }
        return std::nullopt;
    }
    Image image;
    image.source = commands::HexImage{path, shared};
    const kavrin::ImageHeader header = kavrin::image_header(memory->first);
    image.model = header.model();
    image.revision = header.revision;
    facts.version = header.version;
    image.facts = facts;
    return image;
}

int exit_status_for(const UnitRun& run) { return commands::exit_status(run); }
int exit_status_for(const std::vector<UnitRun>& runs) { return commands::exit_status(runs); }

void print_statuses(const UnitRun& run) {
    std::string posted;
    for (const auto& code : run.statuses) posted += (posted.empty() ? "" : ", ") + code;
    kavrin::line("Status: " + posted);
}

// What every run does when it ends: its record line and its result event.
// A record line that cannot be written is an event of its own, and makes the
// exit status of an otherwise successful program EXIT_RECORD_LOST.
struct Reporting {
    const ProgramOptions& options;
    const Image& image;
    mutable std::atomic<bool> record_lost{false};
    void finished(const UnitRun& run, JsonEvents* events) const {
        if (options.record) {
            std::string error;
            if (!commands::append_record(*options.record,
                                         commands::record_line(run, image.facts, options.station), &error)) {
                record_lost = true;
                if (events) events->record_lost(run, *options.record, error);
            }
        }
        if (events) events->result(run, exit_status_for(run));
    }
    // The program's exit status: the runs' own, or EXIT_RECORD_LOST when
    // they all succeeded but a record line was lost.
    int exit_status(int runs_status) const { return runs_status == 0 && record_lost ? EXIT_RECORD_LOST : runs_status; }
};

// The screen of a run: progress lines on a terminal, the result alone with
// -q; none with --json, whose events are the output.
ProgressScreen::Options screen_options(const ProgramOptions& options) {
    ProgressScreen::Options screen;
    screen.draw = !options.json && progress_can_be_drawn();
    screen.verbose = options.verbose;
    screen.quiet = options.quiet && !options.json;
    screen.command = "program";
    return screen;
}

// The result of the runs as -q prints it: the table of the units.
void print_result_alone(const std::vector<UnitRun>& runs) {
    const std::string table = commands::runs_table(runs);
    kavrin::out(table.substr(table.find_first_not_of('\n')));
}

commands::RunRequest request_for(const Image& image, const UnitOptions& options, int app_baud,
                                 const ProgramOptions& program_options) {
    commands::RunRequest request;
    request.image = image.source;
    request.kind = program_options.changed ? commands::RunKind::Changed : commands::RunKind::Full;
    request.usb = !options.serial;
    request.app_baudrate = app_baud;
    request.boot_baudrate = options.boot_baud;
    request.device = options.device;
    return request;
}

int program_one_unit(const Image& image, const UnitOptions& options, const ProgramOptions& program_options,
                     int app_baud) {
    std::optional<SimulatedUnit> unit;
    if (options.simulate)
        unit.emplace(options.serial, image.model, options.sim, 1.0, options.simulate_count);

    auto request = request_for(image, options, app_baud, program_options);
    // A simulated unit that is never plugged in is not waited for without end.
    if (options.simulate && options.sim.fault == "no-unit") request.link_wait = SIMULATED_NO_UNIT_WAIT;
    std::optional<JsonEvents> events;
    if (program_options.json) events.emplace();
    const auto screen_wanted = screen_options(program_options);
    std::optional<ProgressScreen> screen;
    if (ProgressScreen::wanted(screen_wanted)) screen.emplace(screen_wanted);
    run_events::Observer* observer = events ? &*events : screen ? screen->unit(0) : nullptr;
    const UnitRun run = commands::program_one(request, observer);
    if (screen) screen->finished(0, commands::result_name(run));
    screen.reset();
    if (program_options.quiet && !program_options.json) {
        print_result_alone({run});
    } else {
        print_statuses(run);
    }
    const Reporting reporting{program_options, image};
    reporting.finished(run, events ? &*events : nullptr);
    return reporting.exit_status(exit_status_for(run));
}

int program_all_units(const Image& image, const UnitOptions& options, const ProgramOptions& program_options,
                      int app_baud) {
    if (options.serial) throw UsageError("--all programs the units on USB bridges; it does not take --serial");
    if (!options.device.empty()) throw UsageError("--all programs every unit; it does not take --device");
    // The virtual units are there at once: --all takes the bridges connected now.
    std::optional<SimulatedUnit> unit;
    if (options.simulate)
        unit.emplace(false, image.model, options.sim, 0.0, options.simulate_count);

    const auto bridges = msg::connected_bridges();
    if (bridges.empty()) {
        kavrin::line("program: Error! No unit found.");
        if (program_options.json) JsonEvents().result(UnitRun{}, EXIT_NO_UNIT);
        return EXIT_NO_UNIT;
    }
    std::vector<commands::RunRequest> requests;
    std::vector<std::unique_ptr<JsonEvents>> events;
    for (const auto& bridge : bridges) {
        auto request = request_for(image, options, app_baud, program_options);
        request.device = bridge.path;
        request.link_wait = ALL_LINK_WAIT;
        const std::string id = commands::device_id(bridge);
        if (bridges.size() > 1) request.console_tag = "[" + id + "] ";
        requests.push_back(request);
        events.push_back(program_options.json ? std::make_unique<JsonEvents>(id) : nullptr);
    }
    kavrin::line(kavrin::format("Programming %zu units at once.", bridges.size()));
    const Reporting reporting{program_options, image};
    const auto screen_wanted = screen_options(program_options);
    std::optional<ProgressScreen> screen;
    if (ProgressScreen::wanted(screen_wanted)) {
        screen.emplace(screen_wanted);
        for (size_t i = 0; i < bridges.size(); ++i) screen->unit(i, commands::device_id(bridges[i]));
    }
    const auto runs = commands::program_all(
        requests,
        [&](size_t i) {
            return events[i] ? static_cast<run_events::Observer*>(events[i].get()) : screen ? screen->unit(i) : nullptr;
        },
        [&](size_t i, const UnitRun& run) {
            reporting.finished(run, events[i].get());
            if (screen) screen->finished(i, commands::result_name(run));
        });
    screen.reset();
    if (program_options.quiet && !program_options.json) {
        print_result_alone(runs);
    } else {
        kavrin::out(commands::runs_table(runs));
    }
    return reporting.exit_status(exit_status_for(runs));
}

// A run that ends before any unit is touched (a bad HEX file, a record file
// that cannot be written): its result event, so that --json always ends
// with one, and, for a refused image, its record line, so that the record
// shows every attempt.
int refused_before_the_run(const ProgramOptions& program_options, const std::string& error,
                           int status = EXIT_FAILED, run_events::Phase stage = run_events::Phase::Image,
                           const commands::ImageFacts* refused = nullptr) {
    UnitRun run;
    run.stage = stage;
    run.started = false;
    if (refused && program_options.record) {
        run.cause = run_events::Cause::BadImage;
        run.error = error;
        run.started_local = run.finished_local = kavrin::local_time_now();
        run.finished_at = commands::utc_time_now();
        // A record that cannot take the line says so; the refusal's status stands.
        commands::append_record(*program_options.record, commands::record_line(run, *refused, program_options.station));
    }
    if (program_options.json) JsonEvents().result(run, status, error);
    return status;
}

// The command line of program, as parsed.
struct ProgramCommand {
    std::string file;
    ProgramOptions program;
    UnitOptions unit;
};

int program(const ProgramCommand& command) {
    const ProgramOptions& program_options = command.program;
    const UnitOptions& options = command.unit;
    if (program_options.verbose && program_options.quiet) throw UsageError("-v and -q do not go together");
    // Ctrl-C stops every run at its next safe point (before its next command
    // to the unit, or in a wait): each is recorded as interrupted, its bridge
    // given back, and the program ends with status 1.
    msg::InterruptScope interrupt_scope;
    Image image;
    if (!command.file.empty()) {
        // Read once, before waiting for a unit: a bad file ends the run at
        // once with nothing touched, and the run writes what was read.
        const std::string& path = command.file;
        std::optional<Image> read;
        std::string error;
        commands::ImageFacts facts;
        try {
            read = read_hex_image(path, error, facts);
        } catch (const intelhex::HexError& bad) {
            kavrin::line(kavrin::format("kavrin-console program: Error! %s", bad.what()));
            return refused_before_the_run(program_options, bad.what(), EXIT_FAILED, run_events::Phase::Image, &facts);
        }
        if (!read) return refused_before_the_run(program_options, error, EXIT_FAILED, run_events::Phase::Image, &facts);
        image = std::move(*read);
    }
    // The record must take the line of every unit programmed: a file that
    // cannot even be opened for appending ends the program before any unit
    // is touched.
    if (program_options.record) {
        std::string error;
        if (!commands::record_writable(*program_options.record, &error)) {
            const std::string text = "Cannot open the record file " + *program_options.record +
                                     " for appending: " + error + "; no unit was touched.";
            kavrin::line("program: Error! " + text);
            return refused_before_the_run(program_options, text, EXIT_RECORD_LOST, run_events::Phase::Link);
        }
    }
    const int app_baud = options.app_baud.value_or(application_baudrate_for(image.model));
    if (program_options.all) return program_all_units(image, options, program_options, app_baud);
    return program_one_unit(image, options, program_options, app_baud);
}

Subcommand::Run define(CLI::App& app) {
    auto command = std::make_shared<ProgramCommand>();
    add_argument(app, "FILE.hex", command->file, "");
    add_flag(app, "--all", command->program.all,
             "program every connected bridge's unit at once, one worker\n"
             "each, and end with a table of the units; the exit status\n"
             "is 0 only when every unit succeeded");
    add_text(app, "--record", "FILE", command->program.record,
             "append one JSON line per unit run to FILE (time, device,\n"
             "model, revision, bootloader and image versions, result,\n"
             "failure stage, seconds, run kind, blocks written; then exit\n"
             "status, error text, station, image file and SHA-256, the\n"
             "versions the unit held before, bridge serial, times in ms\n"
             "with the zone); a HEX file refused before the run writes its\n"
             "line too. 'kavrin-console records FILE' sums it up");
    add_text(app, "--station", "NAME", command->program.station,
             "the station named in the record's lines (default: this\n"
             "computer's host name)");
    add_flag(app, "--changed", command->program.changed,
             "write only the 1 KiB blocks that differ from what the unit\n"
             "holds (nothing when it already holds the image); any doubt\n"
             "falls back to the full run");
    add_flag(app, "-v,--verbose", command->program.verbose,
             "on a terminal, show every bootloader request and its reply\n"
             "beside the progress line (they always go to the detail log,\n"
             "./kavrin-logs/YYYY-MM-DD-program-log.txt)");
    add_flag(app, "-q,--quiet", command->program.quiet,
             "print the result alone: a table of the units (every other\n"
             "line goes to the detail log)");
    add_flag(app, "--json", command->program.json,
             "events as JSON lines on standard output (phase, bytes done\n"
             "and total, result); the console lines go to standard error");
    add_unit_options(app, command->unit);
    return [command] { return program(*command); };
}

const Subcommand registration{
    "program", "program a unit with the embedded image or a HEX file",
    "Waits for the unit, enters its bootloader, checks that the image fits the\n"
    "unit, erases, writes, reads back, compares and starts the new application\n"
    "(with --changed only the blocks that differ from what the unit holds).\n"
    "Without FILE.hex the image built into this program is written; a HEX file\n"
    "is read once, before the unit is waited for. The application rate defaults\n"
    "to 115200 for model 5047 and 4800 otherwise. Press q while waiting for the\n"
    "unit to give up.\n"
    "On a terminal one progress line per unit shows the phase, per cent, rate\n"
    "and time left; the bootloader's request-by-request lines then go to the\n"
    "detail log (and to the screen with -v). Off a terminal the lines stay as\n"
    "they are and no progress line is drawn.\n",
    define, EXIT_STATUS_HELP};

}  // namespace

}  // namespace console
