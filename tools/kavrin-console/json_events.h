#pragma once
// --json: machine-readable events on standard output, one JSON object per
// line, so that scripts and station software can follow a run; the
// human-readable console lines then go to standard error.
#include <string>

#include "bootloader/protocol/run_events.h"
#include "bootloader/run/unit_runs.h"
#include "console_cli.h"

namespace console {

// Sends the console's human-readable lines to standard error (true) or
// back to standard output (false).
void console_to_stderr(bool to_stderr);
// True when `args` ask for --json (main routes the console before the
// link's set-up prints its first lines).
bool wants_json(const Args& args);
// True when `args` ask program or eeprom for -q: standard output then
// carries the result alone, the lines before the run go to standard error.
bool wants_quiet(const Args& args);

// Writes one JSON text as one line on standard output, whole, even when
// several workers write at once.
void json_line(const std::string& text);

// The events of one unit's run: its phases, the bytes done in the long
// phases, and the result.
class JsonEvents final : public run_events::Observer {
public:
    // `unit`: the device id when known before the run ("": taken from the
    // link once it holds a device).
    explicit JsonEvents(std::string unit = {}) : unit_(std::move(unit)) {}
    void phase(run_events::Phase phase) override;
    void progress(run_events::Phase phase, size_t done, size_t total) override;
    // `error`: what ended a run before it began (a bad HEX file), if anything.
    void result(const commands::UnitRun& run, int exit_status, const std::string& error = {});
    // The run's line could not be appended to the record file `path`.
    void record_lost(const commands::UnitRun& run, const std::string& path, const std::string& error);

private:
    std::string unit();
    std::string unit_;
};

}  // namespace console
