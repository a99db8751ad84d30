#pragma once
// program and eeprom on a terminal: one progress line per unit (phase, per
// cent, rate, time left) below the console's lines, drawn in one place from
// the runs' progress events. The request-by-request lines of the bootloader
// commands leave the screen for a detail log unless -v asks for them; -q
// leaves only the result on the screen. Off a terminal nothing is drawn and
// the console's lines stay as they are (unless -q).
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader/protocol/run_events.h"

namespace console {

// True when standard output is a terminal where progress lines can be drawn.
bool progress_can_be_drawn();

// A console line that is one bootloader request and its reply
// ("cmd_write_flash: 0x00c200 0x0400 receive: len=1 time=0.071"), with or
// without a unit's tag in front; a request line with a warning or an error
// is not one of them.
bool is_request_line(std::string_view line);

// The text of one unit's progress line.
struct UnitProgressText {
    std::string unit;
    run_events::Phase phase = run_events::Phase::Link;
    size_t done = 0, total = 0;
    double rate = 0;  // bytes per second in this phase; 0: not known yet
    bool finished = false;
    std::string result;
};
std::string progress_line(const UnitProgressText& state);

class ProgressScreen {
public:
    struct Options {
        bool draw = false;     // progress lines (a terminal)
        bool verbose = false;  // -v: the request lines stay on the screen
        bool quiet = false;    // -q: nothing but the result on the screen
        std::string command;   // names the detail log
    };
    explicit ProgressScreen(Options options);
    ~ProgressScreen();
    ProgressScreen(const ProgressScreen&) = delete;
    ProgressScreen& operator=(const ProgressScreen&) = delete;

    // Whether a screen is needed at all with these options.
    static bool wanted(const Options& options);

    // The observer of unit `index`'s run; `id` names the unit ("" for the
    // single run: the unit's id is taken once its link holds a device).
    run_events::Observer* unit(size_t index, const std::string& id = {});
    // The unit's run ended with `result`.
    void finished(size_t index, const std::string& result);

    // Where the detail log is ("" when none was opened).
    const std::string& detail_log() const { return detail_path_; }

private:
    class UnitObserver;
    void console_text(std::string_view text);
    void update(size_t index, run_events::Phase phase, size_t done, size_t total, bool force);
    void erase_block();
    void draw_block();
    void write_screen(const std::string& text);

    Options options_;
    std::mutex mutex_;
    std::string partial_;
    std::ofstream detail_;
    std::string detail_path_;
    std::vector<std::unique_ptr<UnitObserver>> observers_;
    std::vector<UnitProgressText> lines_;
    std::vector<double> phase_started_;
    size_t drawn_ = 0;
    double last_draw_ = -1;
};

}  // namespace console
