/*
 * Keeps a block of progress lines, one per unit, at the bottom of the terminal while ordinary
 * console lines scroll above it. Two streams meet here under one mutex: run events arrive through
 * each unit's observer and end in update(), and console text arrives through the sink that the
 * constructor installs. Both erase the block and draw it again, so drawn_ must always match what
 * is on the screen. Console lines also go to the detail log, including those the screen leaves
 * out.
 */
#include "progress_screen.h"

#include <algorithm>
#include <filesystem>

#include "bootloader/devtools/logger.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/unit_runs.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/console_code_page.h"
#include "util/utf8_path.h"


namespace console {

namespace {
// Progress lines are redrawn at most this often (seconds), a phase change at once.
constexpr double REDRAW_EVERY = 0.1;

// Drops a leading "[...] ", so "[A1] cmd_x: ..." is judged as "cmd_x: ...". A line without the
// closing "] " comes back unchanged.
std::string_view without_tag(std::string_view line) {
    if (!line.empty() && line.front() == '[') {
        const size_t end = line.find("] ");
        if (end != std::string_view::npos) return line.substr(end + 2);
    }
    return line;
}

// Rounds to the nearest second before splitting, so 59.6 shows as 1:00 and not as 0:60.
std::string minutes_and_seconds(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    return kavrin::format("%ld:%02ld", whole / 60, whole % 60);
}

const char* phase_text(run_events::Phase phase) {
    switch (phase) {
        case run_events::Phase::Link: return "waiting for the unit";
        case run_events::Phase::Entry: return "entering the bootloader";
        default: return run_events::phase_name(phase);
    }
}
}  // namespace

bool progress_can_be_drawn() { return kavrin::console_draws_escapes(); }

// Recognises the routine trace of one request: "cmd_", a name without blanks, ": " and somewhere
// "receive: len=". A line that mentions Warning or Error is never counted as routine, so it stays
// on the screen.
bool is_request_line(std::string_view line) {
    const std::string_view text = without_tag(line);
    if (text.substr(0, 4) != "cmd_") return false;
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos || text.substr(4, colon - 4).find(' ') != std::string_view::npos) return false;
    if (text.find("receive: len=") == std::string_view::npos) return false;
    return text.find("Warning") == std::string_view::npos && text.find("Error") == std::string_view::npos;
}

// With 512 of 2048 bytes done at 1024 bytes a second, the line ends in " 25%  1.0 KiB/s  0:02
// left": the remaining 1.5 seconds round up to 2. A total of 0 stops after the phase, which also
// avoids dividing by it.
std::string progress_line(const UnitProgressText& s) {
    std::string text = (s.unit.empty() ? std::string("unit") : s.unit) + "  ";
    if (s.finished) return text + s.result;
    text += phase_text(s.phase);
    if (s.total == 0) return text;
    // Capped because the subtraction below is unsigned: a count beyond the total would wrap to a
    // huge time left.
    const size_t done = std::min(s.done, s.total);
    text += kavrin::format("  %3zu%%", done * 100 / s.total);
    if (s.rate > 0) {
        text += kavrin::format("  %.1f KiB/s", s.rate / 1024);
        text += "  " + minutes_and_seconds(static_cast<double>(s.total - done) / s.rate) + " left";
    }
    return text;
}

class ProgressScreen::UnitObserver final : public run_events::Observer {
public:
    UnitObserver(ProgressScreen& screen, size_t index) : screen_(screen), index_(index) {}
    void phase(run_events::Phase phase) override { screen_.update(index_, phase, 0, 0, true); }
    void progress(run_events::Phase phase, size_t done, size_t total) override {
        // The last report of a series is forced, or the redraw limit could leave the line short of
        // 100%.
        screen_.update(index_, phase, done, total, done >= total);
    }

private:
    ProgressScreen& screen_;
    size_t index_;
};

bool ProgressScreen::wanted(const Options& options) { return options.draw || options.quiet; }

ProgressScreen::ProgressScreen(Options options) : options_(std::move(options)) {
    // The lines that leave the screen are kept, whole, in a dated detail log.
    const msg::LocalTime t = msg::local_time();
    detail_path_ = msg::log_folder() + "/" + kavrin::format("%04d-%02d-%02d", t.year, t.month, t.day) + "-" +
                   options_.command + "-log.txt";
    // A failure here needs no handling of its own, as opening the file then fails too and is
    // reported below.
    std::error_code ignored;
    std::filesystem::create_directories(kavrin::utf8_path(msg::log_folder()), ignored);
    detail_.open(kavrin::utf8_path(detail_path_), std::ios::app);
    if (!detail_) {
        kavrin::line("Cannot write the detail log " + detail_path_ + "; its lines are left out.");
        detail_path_.clear();
    } else if (!options_.quiet) {
        kavrin::line("Details: " + detail_path_);
    }
    kavrin::flush_console();
    // Installed last, so the lines printed above still take the ordinary way out. The sink holds
    // this object's address, so it must be taken away before the object goes.
    kavrin::set_console_sink([this](std::string_view text) { console_text(text); });
}

ProgressScreen::~ProgressScreen() {
    kavrin::flush_console();
    kavrin::set_console_sink(nullptr);
    std::lock_guard lock(mutex_);
    if (!partial_.empty()) {
        console_text("\n");
    }
    erase_block();
    // The last state of every unit stays on the screen.
    if (options_.draw && !options_.quiet) {
        std::string text;
        for (const auto& l : lines_) text += progress_line(l) + "\n";
        write_screen(text);
    }
}

// Makes room for the index on first use; update() and finished() ignore an index that was not set
// up here. The screen owns the observer, and a later growth of the list does not move it, so the
// pointer holds for the screen's lifetime. An empty id leaves the name for update() to fill in.
run_events::Observer* ProgressScreen::unit(size_t index, const std::string& id) {
    std::lock_guard lock(mutex_);
    if (lines_.size() <= index) {
        lines_.resize(index + 1);
        phase_started_.resize(index + 1, 0);
        observers_.resize(index + 1);
    }
    if (!id.empty()) lines_[index].unit = id;
    if (!observers_[index]) observers_[index] = std::make_unique<UnitObserver>(*this, index);
    return observers_[index].get();
}

void ProgressScreen::finished(size_t index, const std::string& result) {
    std::lock_guard lock(mutex_);
    if (index >= lines_.size()) return;
    lines_[index].finished = true;
    lines_[index].result = result;
    if (!options_.draw || options_.quiet) return;
    erase_block();
    draw_block();
}

void ProgressScreen::update(size_t index, run_events::Phase phase, size_t done, size_t total, bool force) {
    // The unit's id, from the link of the worker that runs it.
    std::string id;
    if (auto held = msg::link_device()) id = commands::device_id(*held);
    std::lock_guard lock(mutex_);
    if (index >= lines_.size()) return;
    UnitProgressText& l = lines_[index];
    if (l.unit.empty()) l.unit = id;
    const double now = kavrin::now();
    // A new phase, or a new series of requests in it (the entry row after
    // the rest), starts the rate anew.
    if (l.phase != phase || (done == 0 && total == 0) || done < l.done || total != l.total) {
        force = true;
        phase_started_[index] = now;
        l.rate = 0;
    }
    l.phase = phase;
    l.done = done;
    l.total = total;
    const double elapsed = now - phase_started_[index];
    // An average since the series began, not a momentary speed: 40960 bytes after 2 seconds give
    // 20480, shown as 20.0 KiB/s.
    if (done > 0 && elapsed > 0) l.rate = static_cast<double>(done) / elapsed;
    if (!options_.draw || options_.quiet) return;
    // The new state is already stored, so a skipped redraw loses nothing; the next one shows the
    // latest numbers.
    if (!force && now - last_draw_ < REDRAW_EVERY) return;
    erase_block();
    draw_block();
}

void ProgressScreen::console_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    // Text may come in pieces, so only whole lines are handled. "ab\ncd" logs "ab" and keeps "cd"
    // in partial_ until its newline arrives.
    partial_ += text;
    std::string shown;
    size_t start = 0;
    for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
        const std::string line = partial_.substr(start, end - start);
        start = end + 1;
        if (detail_) detail_ << msg::get_timestamp() << " " << line << "\n";
        if (options_.quiet) continue;
        // Skipped only after the line went to the detail log, so hiding a request or running
        // quietly does not shorten the log.
        if (!options_.verbose && is_request_line(line)) continue;
        shown += line + "\n";
    }
    partial_.erase(0, start);
    if (detail_) detail_.flush();
    if (shown.empty()) return;
    erase_block();
    write_screen(shown);
    if (options_.draw) draw_block();
}

// The caller holds the mutex. Nothing may be sent when no block is drawn, because terminals read a
// count of 0 as 1 and would wipe the line above.
void ProgressScreen::erase_block() {
    if (drawn_ == 0) return;
    // To the start of the first progress line, and clear from there down.
    write_screen(kavrin::format("\x1b[%zuF\x1b[J", drawn_));
    drawn_ = 0;
}

void ProgressScreen::draw_block() {
    std::string text;
    for (const auto& l : lines_) text += progress_line(l) + "\n";
    write_screen(text);
    // Each line ends in a newline, so the cursor rests just below the block and moving up this
    // many lines reaches its top. The count is taken as drawn, because unit() may add lines before
    // the next erase.
    drawn_ = lines_.size();
    last_draw_ = kavrin::now();
}

// Writes straight to stdout; going through the kavrin console would lead back into console_text().
void ProgressScreen::write_screen(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace console
