/*
 * Runs the programming of one or several units and turns each run into a UnitRun that the exit
 * status, the table and the record are made from. A run sets up its stop scope, console tag, error
 * watch and event follower first, then calls flash_unit, and afterwards reads the stage, cause and
 * counters left in run_events. For several units, each run gets a worker thread and a result slot
 * of its own, and all workers share one stop group. The status and text functions work only from a
 * finished UnitRun, asking for success first, then interruption, then the noted cause, and the
 * stage last.
 */
#include "bootloader/run/unit_runs.h"

#include <ctime>
#include <exception>
#include <thread>

#include "bootloader/protocol/bootloader_info.h"
#include "bootloader/link/msg.h"
#include "bootloader/protocol/models.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"
#include "util/wall_time.h"
#include "util/worker_stop.h"

namespace commands {

std::string utc_time_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // The Windows call takes the result first and the time second, the reverse of gmtime_r below.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

namespace {

// Passes the run's events on, and notes the device once the link holds it
// (the link gives it back when the run closes it).
class RunFollower final : public run_events::Observer {
public:
    // Keeps references to the caller's strings, which must outlive the follower; program_one
    // passes fields of its own UnitRun, declared before it.
    RunFollower(run_events::Observer* next, std::string& device, std::string& serial)
        : next_(next), device_(device), serial_(serial) {}
    void phase(run_events::Phase phase) override {
        // During the Link phase no device is looked for yet. From then on each phase change tries
        // until an id is noted, and a noted id is not replaced.
        if (phase != run_events::Phase::Link && device_.empty()) {
            if (auto held = msg::link_device()) {
                device_ = device_id(*held);
                serial_ = held->serial;
            }
        }
        if (next_) next_->phase(phase);
    }
    void progress(run_events::Phase phase, size_t done, size_t total) override {
        if (next_) next_->progress(phase, done, total);
    }

private:
    run_events::Observer* next_;
    std::string& device_;
    std::string& serial_;
};

// A console line that says why a run failed: the first such line is the
// run's error text.
bool says_why_it_failed(std::string_view line) {
    // The match is by case and anywhere in the line. The messages program_one prints in its catch
    // blocks contain "Error" or "Interrupted:", so they match too.
    return line.find("Error") != std::string_view::npos || line.find("Verify fail") != std::string_view::npos ||
           line.find("Interrupted:") != std::string_view::npos;
}

}  // namespace

std::optional<int> exit_status_of(run_events::Cause cause) {
    using run_events::Cause;
    switch (cause) {
        case Cause::None: return std::nullopt;
        case Cause::NoUnit: return EXIT_NO_UNIT;
        case Cause::NoBootloader: return EXIT_NO_BOOTLOADER;
        case Cause::UnsupportedBootloader: return EXIT_UNSUPPORTED_BOOTLOADER;
        case Cause::WrongHardware: return EXIT_WRONG_HARDWARE;
        case Cause::BadImage: return 1;
        case Cause::WriteFailed: return EXIT_WRITE_FAILED;
        case Cause::VerifyFailed: return EXIT_VERIFY_FAILED;
        case Cause::NotStarted: return EXIT_NOT_STARTED;
        case Cause::Unplugged: return EXIT_UNPLUGGED;
        case Cause::LinkFault: return 1;
    }
    return 1;
}

// The noted cause outranks the stage: a run that ended in Write with cause Unplugged gives 9,
// while with cause None it gives 6.
int exit_status(const UnitRun& run) {
    if (run.success) return 0;
    if (run.interrupted) return *run.interrupted;
    if (auto status = exit_status_of(run.cause)) return *status;
    switch (run.stage) {
        case run_events::Phase::Link: return EXIT_NO_UNIT;
        case run_events::Phase::Entry: return EXIT_NO_BOOTLOADER;
        case run_events::Phase::Check: return EXIT_WRONG_HARDWARE;
        case run_events::Phase::Image: return 1;
        case run_events::Phase::Erase:
        case run_events::Phase::Write: return EXIT_WRITE_FAILED;
        case run_events::Phase::Verify: return EXIT_VERIFY_FAILED;
        case run_events::Phase::Start: return EXIT_NOT_STARTED;
    }
    return 1;
}

// Successful runs don't count, so statuses 0, 6, 6 give 6, while 6 and 7 give 1. An empty list
// gives 0.
int exit_status(const std::vector<UnitRun>& runs) {
    std::optional<int> failed;
    for (const auto& run : runs) {
        const int status = exit_status(run);
        if (status == 0) continue;
        if (failed && *failed != status) return 1;
        failed = status;
    }
    return failed.value_or(0);
}

std::optional<std::string> failure_cause(const UnitRun& run) {
    using run_events::Cause;
    if (run.success) return std::nullopt;
    if (run.interrupted) return "interrupted";
    // Read from the cause rather than the exit status, because BadImage and LinkFault share status
    // 1 and could not be told apart by it.
    switch (run.cause) {
        case Cause::None: break;
        case Cause::NoUnit: return "no_unit";
        case Cause::NoBootloader: return "no_bootloader";
        case Cause::UnsupportedBootloader: return "unsupported_bootloader";
        case Cause::WrongHardware: return "wrong_hardware";
        case Cause::BadImage: return "bad_image";
        case Cause::WriteFailed: return "write_failed";
        case Cause::VerifyFailed: return "verify_failed";
        case Cause::NotStarted: return "not_started";
        case Cause::Unplugged: return "unplugged";
        case Cause::LinkFault: return "link_fault";
    }
    // No cause noted: the stage tells, as for the exit status.
    switch (exit_status(run)) {
        case EXIT_NO_UNIT: return "no_unit";
        case EXIT_NO_BOOTLOADER: return "no_bootloader";
        case EXIT_WRONG_HARDWARE: return "wrong_hardware";
        case EXIT_WRITE_FAILED: return "write_failed";
        case EXIT_VERIFY_FAILED: return "verify_failed";
        case EXIT_NOT_STARTED: return "not_started";
        // With no cause noted the status comes from the stage, and of the stages only Image gives
        // 1, so that is what lands here.
        default: return "bad_image";
    }
}

std::string failure_text(const UnitRun& run) {
    if (run.success) return {};
    // Tested before the switch, since an interrupted run's exit status is the one asked for by the
    // stop and says nothing about the kind of failure.
    if (run.interrupted) return "interrupted: the run was stopped before its end";
    switch (exit_status(run)) {
        case EXIT_NO_UNIT: return "no unit found";
        case EXIT_WRONG_HARDWARE: return "wrong hardware: the image does not fit the unit";
        case EXIT_NO_BOOTLOADER: return "the bootloader was not entered";
        case EXIT_WRITE_FAILED: return "erase or write failed";
        case EXIT_VERIFY_FAILED: return "the read-back differs from the image";
        case EXIT_NOT_STARTED: return "the unit did not start its new application";
        case EXIT_UNPLUGGED: return "the unit was unplugged during the run";
        case EXIT_UNSUPPORTED_BOOTLOADER: return "the unit's bootloader version is not supported";
        // Status 1 ends here, for a bad image as well as a link fault.
        default: return "failure";
    }
}

const char* result_name(const UnitRun& run) {
    return run.success ? "success" : run.interrupted ? "interrupted" : "failure";
}

namespace {
std::string or_dash(const std::optional<int>& value) { return value ? std::to_string(*value) : "-"; }
}  // namespace

std::string runs_table(const std::vector<UnitRun>& runs) {
    std::string text = kavrin::format("\n%-16s %-5s %-8s %-10s %-11s %-13s %7s\n", "Unit", "Model", "Revision",
                                      "Bootloader", "Result", "Failure stage", "Seconds");
    for (const auto& run : runs) {
        // The table says "failed" where the record says "failure".
        const char* result = run.success ? "success" : run.interrupted ? "interrupted" : "failed";
        // The column widths must match those of the heading above. The c_str() pointers into
        // temporary strings stay valid until this whole statement ends.
        text += kavrin::format("%-16s %-5s %-8s %-10s %-11s %-13s %7.2f\n",
                               run.device.empty() ? "-" : run.device.c_str(), or_dash(run.model).c_str(),
                               or_dash(run.revision).c_str(), run.bootloader_version.value_or("-").c_str(), result,
                               run.success ? "-" : run_events::phase_name(run.stage), run.seconds);
    }
    return text;
}

std::string device_id(const kavrin::DeviceInfo& device) {
    return device.serial.empty() ? device.path : device.serial;
}

UnitRun program_one(const RunRequest& request, run_events::Observer* observer) {
    // A request to end the program ends this run instead, recorded as
    // interrupted; the caller ends the program after it.
    kavrin::StopGroup own_group;
    std::optional<kavrin::StopScope> stop_scope;
    // A worker of program_all is already in the shared group's scope and keeps it; a scope of its
    // own here would separate it from a stop meant for all.
    if (!kavrin::in_stop_scope()) stop_scope.emplace(own_group);
    std::optional<kavrin::ConsoleTag> tag;
    if (!request.console_tag.empty()) tag.emplace(request.console_tag);
    UnitRun run;
    run.started_local = kavrin::local_time_now();
    std::optional<std::string> first_error;
    kavrin::ConsoleLineWatch error_watch([&first_error](std::string_view line) {
        if (!first_error && says_why_it_failed(line)) first_error = std::string(line);
    });
    RunFollower follower(observer, run.device, run.bridge_serial);
    run_events::ObserverScope scope(follower);
    msg::choose_device(request.device);
    msg::set_link_wait(request.link_wait);
    // Information left from an earlier run would pass the test after the run and be reported as
    // this unit's model, revision and version.
    bootloader_info().reset();

    cmd::StatusQueue queue;
    const double start = kavrin::now();
    try {
        run.success = flash_unit(request.image, &queue, request.usb, request.app_baudrate, request.boot_baudrate,
                                 request.kind);
    } catch (const std::exception& e) {
        kavrin::line(std::string("program_unit: Error! ") + e.what());
        run.success = false;
    } catch (const kavrin::WorkerStopped& stopped) {
        // A stop can arrive while the link is open, so it is closed here if it still is.
        if (msg::comport()) msg::close();
        kavrin::line("program_unit: Interrupted: the run was stopped before its end.");
        run.success = false;
        run.interrupted = stopped.status;
    }
    run.seconds = kavrin::now() - start;
    run.finished_at = utc_time_now();
    run.finished_local = kavrin::local_time_now();
    run.held_before = run_events::held_image();
    run.erased = run_events::erase_sent();
    run.stage = run_events::current_phase();
    run.cause = run_events::current_cause();
    if (!run_events::writes().kind.empty()) run.run_kind = run_events::writes().kind;
    run.blocks_written = run_events::writes().written;
    if (run.success) {
        if (run_events::started_confirmed()) run.started = true;
    } else {
        run.started = false;
    }
    // Past the Link stage a device was in use even if the follower noted none, so the requested
    // name stands in; it may itself be "".
    if (run.device.empty() && run.stage != run_events::Phase::Link) run.device = request.device;
    if (bootloader_info() && !bootloader_info()->error) {
        run.model = model_number(bootloader_info()->hardwareid);
        run.revision = bootloader_info()->revisionid;
        // The high byte is the major number and the low byte the minor: 0x0202 gives "2.2", 0x020A
        // gives "2.10".
        run.bootloader_version =
            kavrin::format("%d.%d", bootloader_info()->version >> 8, bootloader_info()->version & 0xFF);
    }
    // Must follow the setting of stage, cause and interrupted, because failure_text chooses its
    // words from them.
    if (!run.success) run.error = first_error.value_or(failure_text(run));
    while (auto code = queue.take(0)) run.statuses.push_back(*code);
    // Added after the queue is emptied, so the last status is the outcome of the run.
    run.statuses.push_back(run.success ? cmd::SUCCESS : cmd::ERROR);
    return run;
}

std::vector<UnitRun> program_all(const std::vector<RunRequest>& requests,
                                 const std::function<run_events::Observer*(size_t)>& observer_for,
                                 const std::function<void(size_t, const UnitRun&)>& finished) {
    // Sized in full before any worker starts: each writes only its own element, and the vector
    // never moves under them.
    std::vector<UnitRun> runs(requests.size());
    // The one place that starts the workers of several units.
    std::vector<kavrin::Thread> workers;
    workers.reserve(requests.size());
    // "q", Ctrl-C or an end of the program asked for by one worker stops all
    // of them, each at its next safe point, each run recorded.
    kavrin::StopGroup group;
    for (size_t i = 0; i < requests.size(); ++i) {
        // The index is copied because the loop changes it; the rest is captured by reference and
        // stays alive until the joins below.
        workers.emplace_back([&, i] {
            kavrin::StopScope scope(group);
            runs[i] = program_one(requests[i], observer_for ? observer_for(i) : nullptr);
            // Called on the worker threads, so calls for different runs can overlap and the
            // callback must guard whatever it shares.
            if (finished) finished(i, runs[i]);
        });
    }
    for (auto& worker : workers) worker.join();
    return runs;
}

}  // namespace commands
