/*
 * Turns a run record, one JSON object per line, into a plain-text report: a heading, the last run
 * of each unit, the units that got each image version, and the failures grouped by cause.
 * summarize_records reads the stream once, run_of reduces each line to a Run, and the three table
 * functions then read the same filtered vector. Nothing is sorted by time: "first" and "last" mean
 * the order of lines in the record, so the runs must stay in that order.
 */
#include "bootloader/run/record_summary.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "util/console.h"

namespace commands {

namespace {

using nlohmann::json;
using kavrin::format;

// One run as the summary needs it.
struct Run {
    size_t line = 0;
    std::string unit;  // bridge serial, else device; "" when no unit was reached
    std::string station;
    std::string time;  // the local time with ms where the line has it, else the UTC one
    std::string result;
    std::optional<int> exit_status;
    std::string cause;
    std::string error;
    // Absent when the line has no integer here; such a run is left out of the versions table even
    // if it succeeded.
    std::optional<int> image_version;
    std::string image_file;
    std::string image_sha256;
    std::string before;  // "v73 r1", "none" (no application) or "?" (not known)
    std::string after;
};

// A missing key, a null and a value of another type all come back as "", so callers test for empty
// and need no separate check for absence.
std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count: 73 is taken, while 73.0, "73" and true give nullopt.
std::optional<int> int_of(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

std::string version_text(const std::optional<int>& version) {
    return version ? format("v%d", *version) : std::string("?");
}

// What the unit held before the run, from the fields that say it.
std::string held_before(const json& j) {
    // Without a boolean here nothing is known, so "?" is returned even when version fields are
    // present. With true, version 73 and revision 1 give "v73 r1"; if the version is missing, the
    // same line gives "? r1".
    const auto held = j.find("previous_application");
    if (held == j.end() || !held->is_boolean()) return "?";
    if (!held->get<bool>()) return "none";
    const auto version = int_of(j, "previous_image_version");
    const auto revision = int_of(j, "previous_image_revision");
    return version_text(version) + (revision ? format(" r%d", *revision) : std::string());
}

// What the unit holds after the run: the new image once it was verified
// (written and read back, started or not), what it held before when
// nothing was erased, and no application otherwise (the run erases the
// entry first). Lines without "erased" tell by the stage they ended in.
std::string held_after(const json& j, const std::string& before) {
    const std::string result = text_of(j, "result");
    const std::string stage = text_of(j, "failure_stage");
    if (result == "success" || stage == "start") return version_text(int_of(j, "image_version"));
    const auto erased = j.find("erased");
    // A boolean "erased" decides by itself. Without one, the four stages listed count as
    // untouched, and any other stage, an absent one included, counts as touched and so gives
    // "none".
    const bool touched = erased != j.end() && erased->is_boolean()
                             ? erased->get<bool>()
                             : !(stage == "link" || stage == "entry" || stage == "check" || stage == "image");
    return touched ? "none" : before;
}

std::optional<Run> run_of(const json& j, size_t line) {
    // Only the presence of the two keys marks a line as a run; their types aren't checked, and a
    // value that isn't a string reads as "" below.
    if (!j.is_object() || !j.contains("result") || !j.contains("time")) return std::nullopt;
    Run run;
    run.line = line;
    run.unit = text_of(j, "bridge_serial");
    if (run.unit.empty()) run.unit = text_of(j, "device");
    run.station = text_of(j, "station");
    run.time = text_of(j, "finished_at");
    if (run.time.empty()) run.time = text_of(j, "time");
    run.result = text_of(j, "result");
    run.exit_status = int_of(j, "exit_status");
    run.cause = text_of(j, "failure_cause");
    // Gives every unsuccessful run a cause that isn't empty, which failures_table uses as its
    // grouping key. A run that ended in stage "entry" without a recorded cause becomes "stage
    // entry".
    if (run.cause.empty() && run.result != "success") {
        // Lines written before the cause was recorded: the stage it ended in.
        run.cause = run.result == "interrupted" ? "interrupted" : "stage " + text_of(j, "failure_stage");
    }
    run.error = text_of(j, "error");
    run.image_version = int_of(j, "image_version");
    run.image_file = text_of(j, "image_file");
    run.image_sha256 = text_of(j, "image_sha256");
    run.before = held_before(j);
    // Needs run.before already set, because a run that erased nothing leaves the unit with what it
    // held.
    run.after = held_after(j, run.before);
    return run;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

std::string units_table(const std::vector<Run>& runs) {
    // The pointers refer to elements of `runs`, which must not change while the map is in use. The
    // map lists units by name, and each unit's runs keep the record's order.
    std::map<std::string, std::vector<const Run*>> by_unit;
    for (const Run& run : runs)
        if (!run.unit.empty()) by_unit[run.unit].push_back(&run);
    std::string text = "\nUnits: the last run of each\n";
    if (by_unit.empty()) return text + "  (no run reached a unit)\n";
    text += format("%-16s %4s  %-11s %4s  %-22s %-8s %-8s %s\n", "Unit", "Runs", "Last result", "Exit", "Cause",
                   "Before", "After", "Last run");
    for (const auto& [unit, of_unit] : by_unit) {
        // back() is valid because a unit's entry is created only together with its first run.
        const Run& last = *of_unit.back();
        text += format("%-16s %4zu  %-11s %4s  %-22s %-8s %-8s %s\n", unit.c_str(), of_unit.size(),
                       last.result.c_str(), last.exit_status ? std::to_string(*last.exit_status).c_str() : "-",
                       or_dash(last.cause).c_str(), last.before.c_str(), last.after.c_str(), last.time.c_str());
    }
    return text;
}

std::string versions_table(const std::vector<Run>& runs) {
    struct Got {
        std::string before, time;
        size_t times = 0;
    };
    struct Version {
        std::map<std::string, Got> units;
        std::set<std::string> images;  // "file sha256"
    };
    std::map<int, Version> by_version;
    for (const Run& run : runs) {
        if (run.result != "success" || !run.image_version || run.unit.empty()) continue;
        Version& version = by_version[*run.image_version];
        Got& got = version.units[run.unit];
        // Later runs of the same version leave `before` alone but update the time. A unit going
        // from v73 to v74 and then programmed with v74 again shows Before v73, Times 2 and the
        // time of the second run.
        if (got.times++ == 0) got.before = run.before;  // what it held before it first got this version
        got.time = run.time;
        // The set drops repeats, so two image lines under one version mean that its runs differed
        // in file name or in hash.
        if (!run.image_file.empty() || !run.image_sha256.empty())
            version.images.insert(or_dash(run.image_file) + "  sha256 " + or_dash(run.image_sha256));
    }
    std::string text = "\nVersions: the units that got each (successful runs)\n";
    if (by_version.empty()) return text + "  (no successful run)\n";
    for (const auto& [number, version] : by_version) {
        text += format("Version %d: %zu unit%s\n", number, version.units.size(), version.units.size() == 1 ? "" : "s");
        for (const auto& image : version.images) text += "  image " + image + "\n";
        text += format("  %-16s %-8s %5s  %s\n", "Unit", "Before", "Times", "Last");
        for (const auto& [unit, got] : version.units)
            text += format("  %-16s %-8s %5zu  %s\n", unit.c_str(), got.before.c_str(), got.times, got.time.c_str());
    }
    return text;
}

std::string failures_table(const std::vector<Run>& runs) {
    struct Cause {
        size_t runs = 0;
        std::set<std::string> units;
        std::string last_error;
    };
    std::map<std::string, Cause> by_cause;
    for (const Run& run : runs) {
        // Everything but "success" counts as a failure here, interrupted runs included.
        if (run.result == "success") continue;
        Cause& cause = by_cause[run.cause];
        ++cause.runs;
        cause.units.insert(run.unit.empty() ? "(no unit)" : run.unit);
        // A later run without an error text keeps the earlier one, so the last error shown may not
        // be from the last run.
        if (!run.error.empty()) cause.last_error = run.error;
    }
    std::string text = "\nFailures by cause\n";
    if (by_cause.empty()) return text + "  (no failed run)\n";
    std::vector<std::pair<std::string, const Cause*>> sorted;
    for (const auto& [name, cause] : by_cause) sorted.emplace_back(name, &cause);
    // Most frequent cause first. Stability keeps the map's name order among equals: "entry" 2,
    // "link" 5, "verify" 2 comes out as link, entry, verify.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second->runs > b.second->runs; });
    text += format("%-22s %4s  %s\n", "Cause", "Runs", "Units");
    for (const auto& [name, cause] : sorted) {
        std::string units;
        for (const auto& unit : cause->units) units += (units.empty() ? "" : ", ") + unit;
        text += format("%-22s %4zu  %s\n", name.c_str(), cause->runs, units.c_str());
        if (!cause->last_error.empty()) text += "  last error: " + cause->last_error + "\n";
    }
    return text;
}

}  // namespace

std::string summarize_records(std::istream& record, const RecordQuery& query) {
    std::vector<Run> runs;
    std::vector<size_t> skipped;
    std::set<std::string> stations;
    size_t line_number = 0;
    for (std::string line; std::getline(record, line);) {
        // Counted before the blank-line test, so the numbers reported for skipped lines match
        // those in the record.
        ++line_number;
        // getline removes only the newline, so a record with CRLF endings leaves a carriage return
        // that would make a blank line look filled.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // With exceptions off, malformed text such as a half-written line gives a discarded value,
        // and the rest of the record is still read.
        const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
        auto run = j.is_discarded() ? std::nullopt : run_of(j, line_number);
        if (!run) {
            skipped.push_back(line_number);
            continue;
        }
        // The filter comes after parsing, so unreadable lines are reported whichever station is
        // asked for, while other stations' runs are dropped without mention.
        if (query.station && run->station != *query.station) continue;
        if (!run->station.empty()) stations.insert(run->station);
        runs.push_back(std::move(*run));
    }

    // Runs that reached no unit count as runs but not as units, so the heading can say "3 runs of
    // 1 unit" when only one of them got through.
    std::set<std::string> units;
    for (const Run& run : runs)
        if (!run.unit.empty()) units.insert(run.unit);
    std::string text = format("Record %s: %zu run%s of %zu unit%s", query.name.c_str(), runs.size(),
                              runs.size() == 1 ? "" : "s", units.size(), units.size() == 1 ? "" : "s");
    if (query.station) text += " at station " + *query.station;
    else if (!stations.empty()) {
        std::string names;
        for (const auto& s : stations) names += (names.empty() ? "" : ", ") + s;
        text += format(" at %zu station%s (%s)", stations.size(), stations.size() == 1 ? "" : "s", names.c_str());
    }
    if (!runs.empty()) text += ", " + runs.front().time + " to " + runs.back().time;
    text += "\n";
    if (!skipped.empty()) {
        std::string lines;
        // At most five numbers are listed: seven skipped lines starting at 2 read "2, 3, 4, 5, 6,
        // ...", with the full count in front.
        for (size_t k = 0; k < skipped.size() && k < 5; ++k) lines += (k ? ", " : "") + std::to_string(skipped[k]);
        if (skipped.size() > 5) lines += ", ...";
        text += format("%zu line%s not a run's, left out (line%s %s)\n", skipped.size(),
                       skipped.size() == 1 ? " is" : "s are", skipped.size() == 1 ? "" : "s", lines.c_str());
    }
    return text + units_table(runs) + versions_table(runs) + failures_table(runs);
}

}  // namespace commands
