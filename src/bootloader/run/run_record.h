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
    // The HEX file as named on the command line, or for the embedded image
    // the application HEX file it was built from, and that file's SHA-256
    // (64 lower-case hex digits).
    std::optional<std::string> file = std::nullopt;
    std::optional<std::string> sha256 = std::nullopt;
    bool embedded = false;
};

// The record line of one run (no line end): time, device, model, revision,
// bootloader version, image version and revision id, result, whether the new
// application started (null when not confirmed), failure stage, seconds,
// the run's kind ("full", "changed"; null when it ended before the image
// phase) and the 1 KiB blocks it wrote. These come first and keep their
// order and meaning, for the station scripts that read them; after them:
// exit status, error text and failure cause (null on success), station,
// image source ("embedded" or "file"), file and SHA-256, what the unit held
// before (whether an application, its model, revision and version), the
// bridge's serial, whether anything was erased, and the start and end in
// local time to the millisecond with the zone. `station` "" is the
// computer's host name.
std::string record_line(const UnitRun& run, const ImageFacts& image, const std::string& station = "");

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
