#pragma once
// The Qt face of the upgrade window (window_model.h decides): fills the root
// window with what the model shows and hands the model its timer ticks.
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "bootloader/protocol/cmd.h"
#include "upgrade/close_during_run.h"
#include "upgrade/threaded_task.h"
#include "upgrade/window_model.h"

class QLabel;
class QProgressBar;
class QWidget;

namespace kavrin_upgrade {

// Shows a modal information box with a single OK button and returns when
// the user has closed it.
using BoxShower = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
void show_information_box(QWidget* parent, const QString& title, const QString& text);
// Asks whether to close the window while a unit is being written
// (close_during_run.h); true for "close anyway".
using CloseAsker = std::function<bool(QWidget* parent)>;
bool ask_to_close_during_run(QWidget* parent);

class MyAppKavrinFirmwareUpgrade : public QObject, private WindowFace {
    Q_OBJECT
public:
    // Fills `parent`, starts the first worker (running `run_function`) and
    // arms the first poll. For a model outside the model table it shows the
    // error label only, and starts nothing.
    // `unplug_wait`: batch mode's wait for the programmed unit to go (see
    // WindowModel).
    MyAppKavrinFirmwareUpgrade(QWidget* parent, int hardware, int version, RunFunction run_function,
                               BoxShower show_box = show_information_box,
                               CloseAsker ask_to_close = ask_to_close_during_run, UnplugWait unplug_wait = {});

    // One poll: takes at most one code, never waiting.
    void process_queue();
    // The window was closed during the run and the user said "close anyway":
    // the run is stopping.
    bool stopping() const { return stopping_run; }

    // Seen from outside (tests, the screenshots).
    cmd::StatusQueue& status_queue() { return model.queue(); }
    const QString& status_text() const { return text_status; }
    bool poll_armed() const { return model.poll_armed(); }
    bool bar_running() const { return model.bar_running(); }
    int workers_started() const { return model.workers_started(); }
    const WindowModel& window_model() const { return model; }
    // Advances the busy bar by one step (what the 15 ms animation does).
    void step_bar() { model.step_bar(); }

private:
    void show_status(const std::string& text) override;
    void show_bar(int value) override;
    void arm_poll(int milliseconds) override;
    void cancel_poll() override { poll_timer.stop(); }
    void start_bar_timer(int milliseconds) override;
    void stop_bar_timer() override { bar_timer.stop(); }
    void show_box(const std::string& title, const std::string& text) override;
    void close_window() override;
    // The user's close of the root window: asked about during a run.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wait_for_the_stopped_run();

    QWidget* parent;
    WindowModel model;
    QString text_status;
    QLabel* label_status = nullptr;
    QProgressBar* progress = nullptr;

    BoxShower box_shower;
    CloseAsker close_asker;
    std::shared_ptr<RunStop> run_stop = std::make_shared<RunStop>();
    bool asking = false;        // the close question is open
    bool poll_due = false;      // a poll came meanwhile
    bool stopping_run = false;  // closed anyway: waiting for the run's end
    bool run_ended = false;     // ... which came: the window may close
    QTimer poll_timer;
    QTimer bar_timer;
};

}  // namespace kavrin_upgrade
