#pragma once
// The record of every unit programmed: one JSON line per run, appended to a
// file a production line keeps for traceability.
#include <optional>
#include <string>

#include "bootloader/unit_runs.h"

namespace commands {

// What the record says about the image written.
struct ImageFacts {
    std::optional<int> version;           // from the image header
    std::optional<std::string> revision;  // the source revision id (embedded image only)
};

// The record line of one run (no line end): time, device, model, revision,
// bootloader version, image version and revision id, result, whether the new
// application started (null when not confirmed), failure stage and seconds.
std::string record_line(const UnitRun& run, const ImageFacts& image);

// Appends one line to `path`, whole: opened for appending (never
// truncated), written in one write and flushed to the disk before this
// returns, so a run cut short never leaves half a line behind. Runs of
// several workers may append at once. False, with a console line, when the
// file cannot be written.
bool append_record(const std::string& path, const std::string& line);

}  // namespace commands
