#pragma once
// The record of every unit programmed: one JSON line per run, appended to a
// file a production line keeps for traceability.
#include <optional>
#include <string>

#include "bootloader/run/unit_runs.h"

namespace commands {

// What the record says about the image written.
struct ImageFacts {
    std::optional<int> version;           // from the image header
    std::optional<std::string> revision;  // the source revision id (embedded image only)
};

// The record line of one run (no line end): time, device, model, revision,
// bootloader version, image version and revision id, result, whether the new
// application started (null when not confirmed), failure stage, seconds,
// the run's kind ("full", "changed"; null when it ended before the image
// phase) and the 1 KiB blocks it wrote.
std::string record_line(const UnitRun& run, const ImageFacts& image);

// Appends one line to `path`, whole: opened for appending (never
// truncated), written in one write and flushed to the disk before this
// returns, so a run cut short never leaves half a line behind. A file whose
// last line lacks its line end gets one before the new line. Runs of several
// workers and of several processes may append at once: they take turns on a
// lock of the file, and a failed write is cut back without touching another
// one's line. False, with a console line (and `error` saying why), when the
// file cannot be written.
bool append_record(const std::string& path, const std::string& line, std::string* error = nullptr);

// True when `path` can be opened for appending (it is made when missing):
// checked before any unit is touched. `error` says why not.
bool record_writable(const std::string& path, std::string* error = nullptr);

}  // namespace commands
