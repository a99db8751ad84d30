#pragma once
// Everything the upgrade window decides, without any toolkit: its texts,
// fonts, colours and layout, its states, the 100 ms poll of the StatusQueue,
// the busy bar's stepping, the final box and what follows OK, batch mode.
// A face (Qt on Linux and macOS, Win32 on Windows) draws what the model
// says and hands it the ticks of its timers; it decides nothing itself.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootloader/cmd.h"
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
    // A modal information box with one OK button; returns when it is closed.
    virtual void show_box(const std::string& title, const std::string& text) = 0;
    // Destroys the root window, which ends the event loop.
    virtual void close_window() = 0;
};

// Starts one worker on the queue; the program's starts a background
// ThreadedTask, tests may run it in place.
using WorkerStarter = std::function<void(const std::shared_ptr<cmd::StatusQueue>&, const RunFunction&)>;
void start_background_worker(const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run);

class WindowModel {
public:
    WindowModel(int hardware, int version, bool batch, RunFunction run,
                WorkerStarter starter = start_background_worker);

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

    WindowState state() const { return state_; }
    const std::string& status_text() const { return status_; }
    int bar_value() const { return bar_; }
    bool poll_armed() const { return poll_armed_; }
    bool bar_running() const { return bar_running_; }
    bool closed() const { return closed_; }
    int workers_started() const { return started_; }
    cmd::StatusQueue& queue() { return *queue_; }

private:
    void set_status(const std::string& text);
    void arm_poll();
    void start_bar();
    void stop_bar();
    void start_worker();

    std::shared_ptr<cmd::StatusQueue> queue_ = std::make_shared<cmd::StatusQueue>();
    int version_;
    bool batch_;
    bool valid_;
    std::string title_;
    std::string label_;
    RunFunction run_;
    WorkerStarter starter_;
    WindowFace* face_ = nullptr;

    WindowState state_;
    std::string status_;
    int bar_ = 0;
    bool poll_armed_ = false;
    bool bar_running_ = false;
    bool closed_ = false;
    int started_ = 0;
};

}  // namespace kavrin_upgrade
