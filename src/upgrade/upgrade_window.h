#pragma once
// The window controller of kavrin_upgrade: fills the root window, starts the
// worker and polls the StatusQueue every 100 ms on the window's thread.
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "bootloader/cmd.h"
#include "upgrade/threaded_task.h"

class QLabel;
class QProgressBar;
class QWidget;

namespace kavrin_upgrade {

// A font as the window describes it: an empty family is the toolkit's
// default family.
struct FontSpec {
    QString family;
    int points;
};
// Chosen when the program starts (choose_fonts); "Times 12" until then.
extern FontSpec FONT_NORMAL;  // instruction label, error label
extern FontSpec FONT_LARGE;   // status line
void choose_fonts(bool macos);

// Set by start_gui when "batch_mode.txt" exists in the working directory.
extern bool batch_mode;

// Shows a modal information box with a single OK button and returns when
// the user has closed it.
using BoxShower = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
void show_information_box(QWidget* parent, const QString& title, const QString& text);

constexpr int WINDOW_WIDTH = 520;
constexpr int WINDOW_HEIGHT = 400;
constexpr int POLL_INTERVAL_MS = 100;
constexpr int BAR_STEP_MS = 15;
constexpr int BAR_MAXIMUM = 1000;

class MyAppKavrinFirmwareUpgrade : public QObject {
    Q_OBJECT
public:
    // Fills `parent`, starts the first worker (running `run_function`) and
    // arms the first poll. For a model outside the model table it shows the
    // error label only, and starts nothing.
    MyAppKavrinFirmwareUpgrade(QWidget* parent, int hardware, int version, RunFunction run_function,
                               BoxShower show_box = show_information_box);

    // One poll: takes at most one code, never waiting.
    void process_queue();

    // Seen from outside (tests, the screenshots).
    cmd::StatusQueue& status_queue() { return *queue; }
    const QString& status_text() const { return text_status; }
    bool poll_armed() const { return poll_timer.isActive(); }
    bool bar_running() const { return bar_timer.isActive(); }
    int workers_started() const { return started; }
    // Advances the busy bar by one step (what the 15 ms animation does).
    void step_bar();

private:
    void set_text_status(const QString& text);
    void start_worker();
    void start_bar();
    void stop_bar();
    void arm_poll() { poll_timer.start(); }

    QWidget* parent;
    std::shared_ptr<cmd::StatusQueue> queue;
    int version;
    QString text_status;
    QLabel* label_status = nullptr;
    QProgressBar* progress = nullptr;

    RunFunction run_function;
    BoxShower show_box;
    QTimer poll_timer;
    QTimer bar_timer;
    int started = 0;
};

}  // namespace kavrin_upgrade
