#pragma once
// Programming runs of several units at once: one worker thread per unit,
// each with a link of its own (see msg), and what each run came to.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/protocol/cmd.h"
#include "bootloader/run/program_run.h"
#include "bootloader/protocol/run_events.h"
#include "communication/transport.h"

namespace commands {

// One run to make.
struct RunRequest {
    ImageSource image = std::string();
    bool usb = true;
    std::optional<int> app_baudrate;
    std::optional<int> boot_baudrate;
    // The device to program: a bridge by serial number or path, an adapter
    // by port name; "": the first free one.
    std::string device;
    // How long to wait for that device; absent: until it comes.
    std::optional<double> link_wait;
    // Put in front of the worker's console lines ("": none).
    std::string console_tag;
    // The full run, or the run that writes only the blocks that changed.
    RunKind kind = RunKind::Full;
};

// What one run came to.
struct UnitRun {
    std::string device;  // the id of the device it used ("" when it found none)
    std::optional<int> model;     // of the unit, from its bootloader
    std::optional<int> revision;
    std::optional<std::string> bootloader_version;  // "2.2"
    bool success = false;
    run_events::Phase stage = run_events::Phase::Link;  // where a failed run ended
    run_events::Cause cause = run_events::Cause::None;  // why it failed, where that was noted
    // The new application runs: true when it answered, false when it was
    // not started (a failed run), absent when a verified unit left its
    // bootloader without its application being heard.
    std::optional<bool> started;
    // The run that wrote: "full" or "changed" (a changed-blocks run that
    // fell back is "full"); absent when it ended before the image phase.
    std::optional<std::string> run_kind;
    size_t blocks_written = 0;  // 1 KiB blocks acknowledged by the unit
    double seconds = 0;
    std::string finished_at;  // UTC, "2024-05-31T12:34:56Z"
    std::vector<cmd::StatusCode> statuses;  // what the run posted, in order
    // Set when the run was stopped before its end ("q", Ctrl-C, or another
    // worker's end of the program): the exit status asked for.
    std::optional<int> interrupted;
    // For the record: the serial number of the bridge (or adapter) the run
    // used ("" when none or unknown), its start and end in local time to
    // the millisecond with the zone, what the unit held before anything was
    // erased (absent when not read), whether an erase request went to the
    // unit, and the first console line that said why a failed run failed.
    std::string bridge_serial;
    std::string started_local;
    std::string finished_local;
    std::optional<run_events::HeldImage> held_before;
    bool erased = false;
    std::optional<std::string> error;
};

// Exit statuses that tell the kinds of failure apart, for the console
// program (0, 1 and 2 keep their meaning: success, failure, wrong arguments).
constexpr int EXIT_NO_UNIT = 3;          // no unit found
constexpr int EXIT_WRONG_HARDWARE = 4;   // the image does not fit the unit
constexpr int EXIT_NO_BOOTLOADER = 5;    // the bootloader was not entered
constexpr int EXIT_WRITE_FAILED = 6;     // erase or write failed
constexpr int EXIT_VERIFY_FAILED = 7;    // the read-back differs
constexpr int EXIT_NOT_STARTED = 8;      // the unit did not start its application
constexpr int EXIT_UNPLUGGED = 9;        // the unit went away during the run
constexpr int EXIT_UNSUPPORTED_BOOTLOADER = 10;  // a bootloader version this program does not know
constexpr int EXIT_RECORD_LOST = 11;     // the run's record line could not be written

// The status of a failure's cause; absent for Cause::None.
std::optional<int> exit_status_of(run_events::Cause cause);
// 0 for a successful run, else the status of its cause (1 for an image that
// cannot be programmed); a run without a noted cause by the stage it ended in.
int exit_status(const UnitRun& run);
// 0 when every run succeeded; the kind of failure when all failed runs
// failed alike; 1 for failures of several kinds.
int exit_status(const std::vector<UnitRun>& runs);

// Why a run failed in one word, for the record and its readers: "no_unit",
// "no_bootloader", "unsupported_bootloader", "wrong_hardware", "bad_image",
// "write_failed", "verify_failed", "not_started", "unplugged", "link_fault",
// "interrupted"; absent for a successful run.
std::optional<std::string> failure_cause(const UnitRun& run);
// The same in words, as the exit status table says it ("erase or write
// failed"): the error text of a failed run that said nothing of its own.
std::string failure_text(const UnitRun& run);

// What a run came to in one word: "success", "failure" or "interrupted".
const char* result_name(const UnitRun& run);

// The table printed after the runs of several units: one row per run with
// its device, model, revision, bootloader, result, failure stage and seconds.
std::string runs_table(const std::vector<UnitRun>& runs);

// Now in UTC to the second, as the record's "time" has it: "2024-05-31T12:34:56Z".
std::string utc_time_now();

// The id a user names a device by: its serial number, else its path.
std::string device_id(const kavrin::DeviceInfo& device);

// One run on the calling thread. `observer` (may be null) follows it.
// Never throws: an error that ends the run makes it a failure.
UnitRun program_one(const RunRequest& request, run_events::Observer* observer = nullptr);

// All runs at once, one worker thread each; `observer_for(i)` follows run i
// and `finished(i, run)` is called on its worker as soon as it ends (both
// may be empty). Results in the order of `requests`.
std::vector<UnitRun> program_all(const std::vector<RunRequest>& requests,
                                 const std::function<run_events::Observer*(size_t)>& observer_for = {},
                                 const std::function<void(size_t, const UnitRun&)>& finished = {});

}  // namespace commands
