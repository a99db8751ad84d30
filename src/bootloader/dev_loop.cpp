// The development loop: log the unit's output, and whenever the image file
// changes (or the developer presses Esc) program the unit with it and log
// again.
#include "bootloader/dev_loop.h"

#include <filesystem>
#include <fstream>

#include "bootloader/commands.h"
#include "bootloader/intelhex.h"
#include "bootloader/logger.h"
#include "bootloader/msg.h"
#include "util/clock.h"
#include "util/console.h"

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
    state.modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    state.size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return state;
}

// True when the file's last record is the end record: a tool chain writes
// it last, so a file without it is still being written (or was cut short).
bool has_end_record(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line, last;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty()) last = line;
    }
    return last.size() >= 9 && last.compare(1, 8, "00000001") == 0;
}

// Waits until the HEX file is there, complete and unchanged for a moment,
// so that a build that is still writing it is not programmed half-way.
// q ends the program as it does while the link waits for the bridge.
void wait_for_readable(const std::string& path) {
    bool told = false;
    std::optional<FileState> seen;
    double stable_since = kavrin::now();
    for (;;) {
        const auto state = file_state(path);
        const double now = kavrin::now();
        if (state != seen) {
            seen = state;
            stable_since = now;
        }
        if (state && state->size > 0 && now - stable_since >= SETTLE_TIME && has_end_record(path)) return;
        if (!told && now - stable_since >= SETTLE_TIME) {
            kavrin::line("development_loop: Waiting for " + path + " to be written completely...");
            told = true;
        }
        kavrin::sleep(0.1);
        if (msg::keys().kbhit() && msg::keys().getch() == 'q') msg::exit_program(1);
    }
}

// Reads the HEX file once before the unit is touched: a file that cannot be
// read or holds a malformed line leaves the unit running its application.
bool image_readable(const std::string& path) {
    try {
        if (intelhex::read_intelhex(path, 0x0600, 0xFFFF)) return true;
        kavrin::line(kavrin::format("Error: Could not read %s!", path.c_str()));
    } catch (const intelhex::HexError& error) {
        kavrin::line(std::string("development_loop: Error! ") + error.what());
    }
    kavrin::line("development_loop: The unit was not programmed; logging until the file changes again.");
    return false;
}

}  // namespace

bool development_loop(const ImageSource& filename, cmd::StatusQueue* queue, bool usb,
                      const std::optional<std::vector<std::string>>& log_to_file) {
    const std::string* path = std::get_if<std::string>(&filename);
    const std::optional<std::string> watched = path ? std::optional<std::string>(*path) : std::nullopt;
    for (;;) {
        msg::release();
        const auto result = msg::app_logger(APPLICATION_BAUDRATE, watched, true, log_to_file);
        // The bridge may have gone (or been taken over): open the link anew,
        // which waits until the bridge is there and claimed again.
        if (usb) {
            msg::close();
            msg::init(usb);
        }
        if (result != "reprogram") continue;
        if (path) {
            wait_for_readable(*path);
            if (!image_readable(*path)) continue;
        }
        if (!flash_program(filename, queue)) return false;
    }
}

}  // namespace commands
