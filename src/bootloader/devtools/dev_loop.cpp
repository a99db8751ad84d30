// The development loop: log the unit's output, and whenever the image file
// changes (or the developer presses Esc) program the unit with it and log
// again.
#include "bootloader/devtools/dev_loop.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "bootloader/protocol/commands.h"
#include "bootloader/image/image_check.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/link/msg.h"
#include "bootloader/protocol/run_events.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/utf8_path.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

// How long a HEX file must stay unchanged before it is taken as written.
constexpr double SETTLE_TIME = 0.3;

struct FileState {
    fs::file_time_type modified;
    uintmax_t size = 0;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState> file_state(const std::string& path) {
    std::error_code ec;
    FileState state;
    const fs::path file = kavrin::utf8_path(path);
    state.modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    state.size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return state;
}

// A wait for the file longer than this is told on the console.
constexpr double TELL_AFTER = 1.0;

// Waits until the HEX file has been still for the settle time, so that a
// build that is still writing it is not programmed half-way. Whether the
// file is complete is the reader's judgement (a file cut short has no end
// record, and the reader refuses it). Keys pressed meanwhile are
// not lost: q quits, Esc takes the file as it is now, every other key goes
// on to the logger; Ctrl-C ends the program as in the logger.
void wait_until_still(const std::string& path) {
    const double start = kavrin::now();
    std::optional<FileState> seen = file_state(path);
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
        if (take_now || (seen && now - still_since >= SETTLE_TIME)) break;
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

// The image the loop programs: read once, before the unit is touched, and
// the state of the file just before it was read, to tell afterwards
// whether the file changed meanwhile.
struct ReadImage {
    HexImage image;
    std::optional<FileState> state;
};

const char* const NOT_PROGRAMMED =
    "development_loop: The unit was not programmed; logging until the file changes again.";

// A file that cannot be read, holds a malformed line or no application
// leaves the unit running its application.
std::optional<ReadImage> read_image(const std::string& path, std::optional<FileState>& state) {
    state = file_state(path);
    try {
        auto table = read_hex_to_program(path);
        if (!table) {
            kavrin::line(kavrin::format("Error: Could not read %s!", path.c_str()));
        } else if (const auto memory = std::make_unique<MemoryImage>(convert_dict_to_memory(*table));
                   const auto why = unprogrammable(memory->first, memory->second)) {
            // The run would refuse it only after entering the bootloader.
            kavrin::line("development_loop: Error! " + path + ": " + *why + ".");
        } else {
            return ReadImage{HexImage{path, std::make_shared<const kavrin::ImageTable>(std::move(*table))}, state};
        }
    } catch (const intelhex::HexError& error) {
        kavrin::line(std::string("development_loop: Error! ") + error.what());
    }
    kavrin::line(NOT_PROGRAMMED);
    return std::nullopt;
}

// One turn's programming run, and its line: the blocks changed and the
// turn's time, from the change noticed to the application started.
bool program_turn(const ImageSource& image, cmd::StatusQueue* queue, RunKind kind, double turn_start) {
    const bool programmed = flash_program(image, queue, kind);
    const run_events::Writes& writes = run_events::writes();
    if (programmed && !writes.kind.empty()) {
        kavrin::line(kavrin::format("development_loop: %s run, %zu of %zu blocks changed, %zu written; turn %.2f s",
                                    writes.kind.c_str(), writes.changed, writes.total, writes.written,
                                    kavrin::now() - turn_start));
    }
    return programmed;
}

}  // namespace

bool development_loop(const ImageSource& filename, cmd::StatusQueue* queue, bool usb,
                      const std::optional<std::vector<std::string>>& log_to_file, RunKind kind) {
    const std::string* path = std::get_if<std::string>(&filename);
    const std::optional<std::string> watched = path ? std::optional<std::string>(*path) : std::nullopt;
    // Ctrl-C anywhere in the loop (logging, reopening the link, waiting for
    // the file, programming) ends the program in order with status 1.
    msg::InterruptScope interrupt_scope;
    // The file changed while it was read or programmed: the logger, which
    // notes the file's time when it starts, would not see that change.
    bool changed_meanwhile = false;
    for (;;) {
        msg::release();
        std::optional<std::string> result = "reprogram";
        if (!changed_meanwhile) result = msg::app_logger(APPLICATION_BAUDRATE, watched, true, log_to_file);
        changed_meanwhile = false;
        // The bridge may have gone (or been taken over): open the link anew,
        // which waits until the bridge is there and claimed again.
        if (usb) {
            msg::close();
            msg::init(usb);
        }
        if (result != "reprogram") continue;
        const double turn_start = kavrin::now();
        run_events::begin_run();
        if (!path) {
            if (!program_turn(filename, queue, kind, turn_start)) return false;
            continue;
        }
        wait_until_still(*path);
        std::optional<FileState> before;
        const auto read = read_image(*path, before);
        if (read && !program_turn(read->image, queue, kind, turn_start)) return false;
        if (file_state(*path) != before) {
            kavrin::line("development_loop: " + *path + " changed during the run; taking it again.");
            changed_meanwhile = true;
        }
    }
}

}  // namespace commands
