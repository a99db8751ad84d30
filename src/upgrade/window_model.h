#pragma once
// Everything the upgrade window decides, without any toolkit: its texts,
// fonts, colours and layout, its states, the 100 ms poll of the StatusQueue,
// the busy bar's stepping, the final box and what follows OK, batch mode.
// A face (Qt on Linux and macOS, Win32 on Windows, the web page) draws what
// the model says and hands it the ticks of its timers and the user's
// clicks; it decides nothing itself.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootloader/protocol/cmd.h"
#include "upgrade/threaded_task.h"

namespace kavrin_upgrade {

// A font as the window describes it: an empty family is the toolkit's
// default family.
struct FontSpec {
    std::string family;
    int points;
    bool operator==(const FontSpec&) const = default;
};
// The unit's fonts, chosen when the program starts (choose_fonts); "Times
// 12" until then.
extern FontSpec FONT_NORMAL;  // instruction label, error label
extern FontSpec FONT_LARGE;   // status line
// macOS: the default family, 12 and 14 points; elsewhere Times 12 for both.
void choose_fonts(bool macos);

// Set by start_gui when "batch_mode.txt" exists in the working directory.
extern bool batch_mode;

// The smallest size a label's font steps down to, and the step.
constexpr double MIN_POINTS = 8;
constexpr double FIT_STEP_POINTS = 0.5;
// The window cannot grow, so where the system maps a family onto a wider
// face than intended, the size steps down from `points` until the widest
// line (as the face measures it at a size) fits `width` pixels, but never
// below MIN_POINTS. Returns the size to use.
double fit_points(double points, int width, const std::function<int(double points)>& widest_at);

struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb&) const = default;
};
// The status line: "blue" on "lightgrey".
inline constexpr Rgb STATUS_TEXT_COLOUR{0x00, 0x00, 0xFF};
inline constexpr Rgb STATUS_BACKGROUND{0xD3, 0xD3, 0xD3};

constexpr int WINDOW_WIDTH = 520;
constexpr int WINDOW_HEIGHT = 400;
constexpr int POLL_INTERVAL_MS = 100;
constexpr int BAR_STEP_MS = 15;
constexpr int BAR_MAXIMUM = 1000;

// One row of the window's single column: outer margins on both sides, in
// pixels; every widget is stretched across the column's width.
struct RowLayout {
    int horizontal;
    int vertical;
    int minimum_height;  // 0: as tall as its content
};
inline constexpr RowLayout LABEL_ROW{10, 10, 0};   // row 0: instructions or the error label
inline constexpr RowLayout STATUS_ROW{15, 10, 0};  // row 1: the status line
inline constexpr RowLayout BAR_ROW{10, 10, 30};    // row 2: the progress bar

enum class WindowState {
    InvalidImage,  // the error label only; nothing runs
    Waiting,       // for the unit's bridge
    Upgrading,     // "usbconnect" taken; the bar moves
    Final,         // a final code taken; its box is shown or was closed
};

// Whose words the model speaks: the desktop window's, or the web page's (the
// same outcomes, status lines and box titles; steps and box texts that say
// what to do on a page).
enum class Words { Window, Page };

// How far a run is, as the page shows it: the phase in words and the whole
// run's per cent (0 until the run reports its first phase).
struct RunProgress {
    std::string phase;
    int percent = 0;
    bool operator==(const RunProgress&) const = default;
};

// What a face does when the model asks. Called on the window's thread only.
class WindowFace {
public:
    virtual ~WindowFace() = default;
    virtual void show_status(const std::string& text) = 0;
    virtual void show_bar(int value) = 0;
    // The one-shot poll timer: when it fires, the face calls poll().
    virtual void arm_poll(int milliseconds) = 0;
    virtual void cancel_poll() = 0;
    // The bar's repeating timer: each tick, the face calls step_bar().
    virtual void start_bar_timer(int milliseconds) = 0;
    virtual void stop_bar_timer() = 0;
    // An information box with one OK button. A modal face returns when it
    // is closed; a face whose box does not block (the page) returns at once
    // and calls box_closed() when the user closes it.
    virtual void show_box(const std::string& title, const std::string& text) = 0;
    virtual bool box_blocks() const { return true; }
    // The run is over and its box closed: the desktop window destroys its
    // root window, which ends the event loop; the page stays, offering
    // start_again().
    virtual void close_window() = 0;
    // The run's progress changed (only faces that show it need this).
    virtual void show_progress(const RunProgress&) {}
};

// Starts one worker on the queue; the program's starts a background
// ThreadedTask, tests may run it in place.
using WorkerStarter = std::function<void(const std::shared_ptr<cmd::StatusQueue>&, const RunFunction&)>;
void start_background_worker(const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run);

// Posted by a batch worker once the unit of the last run is gone; only the
// model takes it.
inline const cmd::StatusCode UNIT_UNPLUGGED = "unit_unplugged";

class WindowModel {
public:
    // `unplug_wait`: in batch mode the worker after a success first waits
    // with it until the programmed unit is gone; without one it waits for
    // the next unit at once (the page, whose unit is chosen anew).
    WindowModel(int hardware, int version, bool batch, RunFunction run,
                WorkerStarter starter = start_background_worker, Words words = Words::Window,
                UnplugWait unplug_wait = {});

    // Fixed from the start.
    const std::string& title() const { return title_; }
    bool valid_image() const { return valid_; }
    // Row 0: the instruction text, or the error label for a model outside
    // the model table (there is then no status line and no bar).
    const std::string& label_text() const { return label_; }
    // Every text the status line can show (for a face that sizes its font
    // so that each fits).
    static const std::vector<std::string>& status_texts();

    // The window is filled: shows the first status and an empty bar, starts
    // the first worker and arms the first poll. Nothing for an invalid image.
    void start(WindowFace& face);
    // The poll timer fired: takes at most one code, never waiting.
    void poll();
    // The bar timer fired: one step, wrapping to empty at the maximum.
    void step_bar();
    // The box of a face whose box does not block was closed.
    void box_closed();
    // The user closed the window (also while its box is open): no further
    // worker starts, and the model asks the face for nothing more. Says on
    // the console what the window was waiting for.
    void window_closed();
    // Batch mode: the next worker waits for the programmed unit to go.
    bool waiting_for_unplug() const { return waiting_for_unplug_; }
    // After a run that ended (its box closed), the user asks for another:
    // "Try again" after a failure, "Upgrade another unit" after a success.
    // A new worker waits for the next unit. Nothing at any other time.
    void start_again();
    bool can_start_again() const { return state_ == WindowState::Final && closed_; }
    // The user switches batch mode: it takes effect when the next worker
    // starts, never in the middle of a run; refused while a unit is being
    // upgraded (the switch is disabled then).
    void set_batch(bool on);
    bool batch() const { return batch_; }
    bool batch_wanted() const { return batch_wanted_; }
    bool batch_switch_enabled() const { return valid_ && state_ != WindowState::Upgrading; }
    // The run reports its phase and the bytes done of the phase (called on
    // the window's thread). Returns true when what the page shows changed.
    bool progress(const std::string& phase, size_t done, size_t total);
    const RunProgress& run_progress() const { return progress_; }

    WindowState state() const { return state_; }
    const std::string& status_text() const { return status_; }
    int bar_value() const { return bar_; }
    bool poll_armed() const { return poll_armed_; }
    bool bar_running() const { return bar_running_; }
    bool closed() const { return closed_; }
    int workers_started() const { return started_; }
    cmd::StatusQueue& queue() { return *queue_; }
    // The final code taken ("" before), the box shown for it.
    const std::string& final_code() const { return final_code_; }
    bool box_open() const { return box_open_; }
    const std::string& box_title() const { return box_title_; }
    const std::string& box_text() const { return box_text_; }
    // The page's tab: the title, led by the per cent during a run and by
    // the result once the run is over.
    std::string tab_title() const;
    // The steps of the instructions, one per item, and the sentence that
    // names the unit (the label is the two together).
    const std::vector<std::string>& steps() const { return steps_; }
    const std::string& sentence() const { return sentence_; }

private:
    void set_status(const std::string& text);
    void arm_poll();
    void start_bar();
    void stop_bar();
    void start_worker(const RunFunction& run);
    void after_box();

    std::shared_ptr<cmd::StatusQueue> queue_ = std::make_shared<cmd::StatusQueue>();
    int hardware_;
    int version_;
    bool batch_;
    bool batch_wanted_;
    Words words_;
    bool valid_;
    std::string sentence_;
    std::vector<std::string> steps_;
    std::string title_;
    std::string label_;
    RunFunction run_;
    WorkerStarter starter_;
    UnplugWait unplug_wait_;
    bool waiting_for_unplug_ = false;
    WindowFace* face_ = nullptr;

    WindowState state_;
    std::string status_;
    int bar_ = 0;
    bool poll_armed_ = false;
    bool bar_running_ = false;
    bool closed_ = false;
    int started_ = 0;
    std::string final_code_;
    bool box_open_ = false;
    std::string box_title_;
    std::string box_text_;
    RunProgress progress_;
};

}  // namespace kavrin_upgrade
