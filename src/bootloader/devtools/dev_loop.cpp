// The development loop: log the unit's output, and whenever the image file
// changes (or the developer presses Esc) program the unit with it and log
// again. The loop never gives up: a turn that fails says what failed in one
// line and logging goes on; only q, Esc's q, Ctrl-C or a signal end it.
//
// A turn goes the shortest safe way. The waits that remain in it, and why:
// - the settle time (devtools::SETTLE_TIME) after the file's last write: a
//   build writes the file in pieces;
// - the application's answer to the nudge (at most APPLICATION_NUDGE_WAIT,
//   only when it does not run) and its restart into the bootloader;
// - the bootloader's answer to the unlock reply (it has no end marker, so
//   what comes within 0.1 s is taken);
// - each command's reply, which comes once the unit has done the work (its
//   line time and its flash's row times);
// - the new application's announcement: the proof that it started.
// The link stays open between turns (it is opened again only when the
// bridge went), and the new application starts without a pause.
#include "bootloader/devtools/dev_loop.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "bootloader/devtools/image_watch.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/link/msg.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/protocol/run_events.h"
#include "bootloader/run/interrupt.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/utf8_path.h"
#include "util/worker_stop.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

// The file's stamp by its UTF-8 name.
std::optional<devtools::FileStamp> file_state(const std::string& path) {
    return devtools::file_stamp(kavrin::utf8_path(path));
}

// A wait for the file longer than this is told on the console.
constexpr double TELL_AFTER = 1.0;

// Esc: waits until the HEX file is there and has been still for the settle
// time, so that a build that is still writing it is not programmed
// half-way. Keys pressed meanwhile are not lost: q quits, Esc takes the
// file as it is now, every other key goes on to the logger; Ctrl-C ends
// the program as in the logger.
void wait_until_still(const std::string& path) {
    const double start = kavrin::now();
    std::optional<devtools::FileStamp> seen = file_state(path);
    double still_since = start;
    bool told = false;
    std::vector<int> for_logger;
    for (;;) {
        msg::end_on_interrupt();
        bool take_now = false;
        while (!take_now && msg::keys().kbhit()) {
            const int key = msg::keys().getch();
            if (key == 'q') {
                msg::release();
                msg::close();
                msg::exit_program(1);
            }
            if (key == 27) {
                take_now = true;
            } else {
                for_logger.push_back(key);
            }
        }
        const double now = kavrin::now();
        if (take_now || (seen && now - still_since >= devtools::SETTLE_TIME)) break;
        if (!told && now - start >= TELL_AFTER) {
            kavrin::line("development_loop: Waiting for " + path +
                         " to be written completely... (Esc: take it as it is, q: quit)");
            told = true;
        }
        kavrin::sleep(msg::INTERRUPT_POLL);
        const auto state = file_state(path);
        if (state != seen) {
            seen = state;
            still_since = kavrin::now();
        }
    }
    msg::hand_keys_to_logger(for_logger);
}

// What failed, in the words of the turn's one line.
std::string what_failed(run_events::Cause cause) {
    switch (cause) {
        case run_events::Cause::NoBootloader:
            return "the unit did not enter its boot loader";
        case run_events::Cause::UnsupportedBootloader:
            return "the unit's boot loader version is not supported";
        case run_events::Cause::WrongHardware:
            return "the image does not fit the unit's model or revision";
        case run_events::Cause::BadImage:
            return "the image cannot be programmed";
        case run_events::Cause::WriteFailed:
            return "a write or erase failed";
        case run_events::Cause::VerifyFailed:
            return "the read-back differs from the image";
        case run_events::Cause::NotStarted:
            return "the new application did not start";
        case run_events::Cause::Unplugged:
            return "the unit was unplugged";
        case run_events::Cause::LinkFault:
            return "the link to the unit failed";
        default:
            return "the programming run failed";
    }
}

// A failed turn: one line, and the unit left as well as it can be. A unit
// whose flash was not touched gets its application started again; one
// whose flash was erased waits in its bootloader for the next turn.
void turn_failed(const std::string& detail) {
    DevelopmentTurn& turn = development_turn();
    const bool connected = msg::is_connected();
    std::string state;
    if (!connected) {
        state = "waiting for the unit";
        turn.unit_in_bootloader = false;
    } else if (run_events::erase_sent()) {
        state = "the unit waits in its boot loader";
        turn.unit_in_bootloader = true;
    } else if (run_events::current_phase() > run_events::Phase::Entry || run_events::current_cause() ==
                                                                              run_events::Cause::UnsupportedBootloader) {
        // Entered, nothing erased: the old application runs again.
        cmd_run_application();
        // In order after the start command (the logger's own switch would
        // not wait for it to leave).
        msg::set_baudrate(APPLICATION_BAUDRATE);
        state = "the unit runs its application as before";
        turn.unit_in_bootloader = false;
    } else {
        state = "the unit was not changed";
    }
    kavrin::line("development_loop: The turn failed: " + detail + "; " + state +
                 ". Logging until the file changes again (Esc: program it now).");
}

// One turn's programming run, and its line: the blocks changed and the
// turn's time, from the file's change (or Esc) to the started application.
bool program_turn(const ImageSource& image, cmd::StatusQueue* queue, RunKind kind, double turn_start) {
    run_events::begin_run();
    bool programmed = false;
    std::string failure;
    try {
        programmed = flash_program(image, queue, kind);
    } catch (const kavrin::WorkerStopped&) {
        throw;
    } catch (const std::exception& error) {
        // The link or the system failed; the loop goes on.
        run_events::fail(msg::is_connected() ? run_events::Cause::LinkFault : run_events::Cause::Unplugged);
        failure = std::string(" (") + error.what() + ")";
    }
    if (!programmed) {
        // Whatever else failed, a unit that went away is why.
        if (!msg::is_connected()) run_events::fail(run_events::Cause::Unplugged);
        turn_failed(what_failed(run_events::current_cause()) + failure);
        return false;
    }
    development_turn().unit_in_bootloader = false;
    const run_events::Writes& writes = run_events::writes();
    if (!writes.kind.empty()) {
        kavrin::line(kavrin::format("development_loop: %s run, %zu of %zu blocks changed, %zu written; turn %.2f s",
                                    writes.kind.c_str(), writes.changed, writes.total, writes.written,
                                    kavrin::now() - turn_start));
    }
    return true;
}

// Opens the link anew, which waits until the bridge is there and claimed
// again (q and Ctrl-C end the wait).
void reopen(bool usb) {
    msg::close();
    msg::init(usb);
}

// The link for a turn: kept when it stands, the bridge claimed again (the
// logger gave it up); opened anew when the bridge went.
void link_for_turn(bool usb) {
    if (!usb) return;
    if (msg::is_connected() && msg::comport() && msg::comport()->get_version()) return;
    reopen(usb);
}

// Keeps the loop's turn state in the worker while the loop runs.
class TurnScope {
public:
    TurnScope() { DevelopmentTurn turn;
        turn.active = true;
        development_turn() = std::move(turn); }
    ~TurnScope() { development_turn() = DevelopmentTurn{}; }
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;
};

// The loop for the embedded image (no file to watch): Esc programs it.
bool embedded_loop(const ImageSource& image, cmd::StatusQueue* queue, bool usb,
                   const std::optional<std::vector<std::string>>& log_to_file, RunKind kind) {
    for (;;) {
        msg::release();
        const auto result = msg::app_logger(APPLICATION_BAUDRATE, std::nullopt, true, log_to_file);
        if (result != "reprogram") {
            reopen(usb);
            continue;
        }
        const double turn_start = kavrin::now();
        link_for_turn(usb);
        program_turn(image, queue, kind, turn_start);
    }
}

}  // namespace

bool development_loop(const ImageSource& filename, cmd::StatusQueue* queue, bool usb,
                      const std::optional<std::vector<std::string>>& log_to_file, RunKind kind) {
    // Ctrl-C anywhere in the loop (logging, reopening the link, waiting for
    // the file, programming) ends the program in order with status 1.
    msg::InterruptScope interrupt_scope;
    TurnScope turn_scope;
    const std::string* path = std::get_if<std::string>(&filename);
    if (!path) return embedded_loop(filename, queue, usb, log_to_file, kind);

    // The file is watched whatever the unit does: the logger asks the watch
    // on every pass, also while the unit sends nothing.
    devtools::ImageWatch watch(*path, devtools::make_file_watch(*path));
    kavrin::line("development_loop: Watching " + *path + " (" + watch.watch_kind() + ").");
    bool taken = false;
    msg::ImageChangeScope change_scope([&watch, &taken] {
        taken = watch.change_taken();
        return taken;
    });
    for (;;) {
        msg::release();
        taken = false;
        const auto result = msg::app_logger(APPLICATION_BAUDRATE, *path, true, log_to_file);
        if (result != "reprogram") {
            // The bridge went: wait for it, and log again.
            reopen(usb);
            continue;
        }
        if (!taken) {
            // Esc: the file as it is once it is still, changed or not.
            wait_until_still(*path);
            if (!watch.take_now()) continue;
        }
        const double turn_start = watch.change_time();
        link_for_turn(usb);
        program_turn(watch.taken(), queue, kind, turn_start);
        // The logger takes it once it is still, whole and different.
        if (watch.write_seen())
            kavrin::line("development_loop: " + *path + " changed during the run; taking it again.");
    }
}

}  // namespace commands
