// The upgrade window on the offscreen platform: texts, titles, the poll of
// the StatusQueue, the boxes and batch mode. Workers run fakes that post
// scripted codes; boxes are recorded instead of shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <unistd.h>
#include <fstream>
#include <filesystem>
#include <chrono>
#include <thread>
#include <vector>

#include "expected_texts.h"
#include "upgrade/close_during_run.h"
#include "upgrade/single_window.h"
#include "upgrade/start_gui.h"
#include "upgrade/texts.h"
#include "upgrade/threaded_task.h"
#include "upgrade/upgrade_window.h"
#include "util/console.h"
#include "util/worker_stop.h"

using namespace kavrin_upgrade;

namespace {

const char* const INSTRUCTIONS_5047 =
    "This application upgrades the firmware of your Kavrin 5047 / 5048 (4G) unit.\n"
    "\n"
    "Follow these steps to upgrade:\n"
    "\n"
    "1. Start this program (as you obviously already done!)\n"
    "\n"
    "2. Unplug your unit if it is powered. Hold down the button (for about 30 s)\n"
    "     until both lamps are turned off.\n"
    "\n"
    "3. Connect the USB cable between your computer and the Kavrin unit.\n"
    "\n"
    "4. Wait a minute (normally less than 20 s) for the upgrade to succeed.\n";

using namespace expected_texts;

// A run that posts `codes` and returns `result`, as program_unit would.
RunFunction scripted_run(std::vector<std::string> codes, bool result) {
    return [codes, result](cmd::StatusQueue& queue) {
        for (const auto& c : codes) queue.put(c);
        return result;
    };
}

// Waits (bounded) until the worker has posted `count` codes in all.
void wait_for_codes(cmd::StatusQueue& queue, size_t count) {
    for (int i = 0; i < 12000 && queue.size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(queue.size(), count) << "the worker did not post its codes";
}

struct Box {
    QString title;
    QString text;
    QString status_while_shown;
};

// A root window with its controller; boxes are recorded, not shown.
struct Window {
    std::unique_ptr<QWidget> root;
    MyAppKavrinFirmwareUpgrade* app = nullptr;
    std::vector<Box> boxes;

    Window(int hw, RunFunction run, int ver = 74) {
        root = make_root_window(hw, ver);
        app = new MyAppKavrinFirmwareUpgrade(root.get(), hw, ver, std::move(run),
                                             [this](QWidget*, const QString& title, const QString& text) {
                                                 boxes.push_back({title, text, app->status_text()});
                                             });
        root->show();
    }
    QString status_label() const { return root->findChild<QLabel*>("status")->text(); }
    QProgressBar* bar() const { return root->findChild<QProgressBar*>("progress"); }
};

struct BatchModeGuard {
    explicit BatchModeGuard(bool on) { batch_mode = on; }
    ~BatchModeGuard() { batch_mode = false; }
};

}  // namespace

TEST(UpgradeTexts, TitlesByModelAndMode) {
    struct Case {
        int hw;
        bool batch;
        const char* title;
    } cases[] = {
        {5047, false, "Kavrin 5047/5048 firmware upgrade (version 74)"},
        {5047, true, "Kavrin 5047/5048 (version 74) - BATCH MODE"},
        {5032, false, "Kavrin 5031 to 5012 firmware upgrade (version 74)"},
        {5032, true, "Kavrin 5031 to 5012 (version 74) - BATCH MODE"},
        {5012, false, "Kavrin 5012 firmware upgrade (version 74)"},
        {5048, false, "Kavrin 5048 firmware upgrade (version 74)"},  // outside the table: built as usual
        {5023, true, "Kavrin 5023 (version 74) - BATCH MODE"},
    };
    for (const auto& c : cases) {
        BatchModeGuard guard(c.batch);
        EXPECT_EQ(make_root_window(c.hw, 74)->windowTitle().toStdString(), c.title) << c.hw << " batch " << c.batch;
    }
}

TEST(UpgradeTexts, InstructionsForEachModel) {
    EXPECT_EQ(instruction_text(*model_sentence(5047)), INSTRUCTIONS_5047);
    EXPECT_EQ(instruction_text(*model_sentence(5032)).rfind("Will convert your GSM 5031 to a Relay 5012 unit.\n\n", 0),
              0u);
    for (int hw : {5012, 5024, 5031}) {
        EXPECT_EQ(*model_sentence(hw),
                  "This application upgrades the firmware of your Kavrin " + std::to_string(hw) + " (GSM) unit");
    }
    for (int hw : {5048, 5023, 0, -1}) EXPECT_FALSE(model_sentence(hw)) << hw;
}

TEST(UpgradeWindow, ShowsInstructionsAndWaits) {
    Window w(5047, scripted_run({}, false));
    EXPECT_EQ(w.root->findChild<QLabel*>("instruction")->text().toStdString(), INSTRUCTIONS_5047);
    EXPECT_EQ(w.status_label().toStdString(), STATUS_WAITING_FIRST);
    EXPECT_EQ(w.bar()->value(), 0);
    EXPECT_EQ(w.bar()->maximum(), 1000);
    EXPECT_EQ(w.root->minimumSize(), QSize(520, 400));
    EXPECT_EQ(w.root->maximumSize(), QSize(520, 400));
    EXPECT_EQ(w.app->workers_started(), 1);
    EXPECT_TRUE(w.app->poll_armed());
    wait_for_codes(w.app->status_queue(), 1);  // the fake run ends with "error"
}

TEST(UpgradeWindow, ModelOutsideTableShowsOnlyTheErrorLabel) {
    int runs = 0;
    {
        Window w(5048, [&runs](cmd::StatusQueue&) { return ++runs, true; });
        EXPECT_EQ(w.root->findChild<QLabel*>("error")->text().toStdString(),
                  "ERROR: Not a valid program. Contact Halvex!");
        EXPECT_EQ(w.root->findChild<QLabel*>("instruction"), nullptr);
        EXPECT_EQ(w.root->findChild<QLabel*>("status"), nullptr);
        EXPECT_EQ(w.bar(), nullptr);
        EXPECT_EQ(w.app->workers_started(), 0);
        EXPECT_FALSE(w.app->poll_armed());
        EXPECT_TRUE(w.root->isVisible());
    }
    // No worker was ever started, so none can call the run later.
    EXPECT_EQ(ThreadedTask::running(), 0);
    EXPECT_EQ(runs, 0);
}

TEST(UpgradeWindow, EmptyPollChangesNothingAndPollsAgain) {
    Window w(5047, [](cmd::StatusQueue&) { return true; });
    wait_for_codes(w.app->status_queue(), 1);
    w.app->status_queue().try_take();  // leave the queue empty
    w.app->process_queue();
    EXPECT_TRUE(w.app->poll_armed());
    EXPECT_EQ(w.status_label().toStdString(), STATUS_WAITING_FIRST);
    EXPECT_TRUE(w.boxes.empty());
}

// Each sequence a run can post, and what the window shows: one code per
// poll, and only the first final code is ever taken.
TEST(UpgradeWindow, EachRunSequenceGivesItsStatusAndBox) {
    struct Case {
        std::vector<std::string> posted;
        bool result;
        bool batch;
        const char* status;
        const char* title;
        const char* text;
        size_t left_in_queue;
    } cases[] = {
        {{"usbconnect"}, true, false, "Success!", "Success", TEXT_A, 0},
        {{"usbconnect"}, false, false, "Failed!", "ERROR", TEXT_D, 0},
        {{"usbconnect", "wrong_hardware"}, false, false, "Failed!", "ERROR", TEXT_E, 1},
        {{"usbconnect", "usbdisconnect"}, false, false, "Failed! USB cable was disconnected.", "ERROR", TEXT_C, 1},
        {{"usbconnect", "usbdisconnect"}, true, false, "Failed! USB cable was disconnected.", "ERROR", TEXT_C, 1},
        {{"usbconnect", "wrong_hardware", "usbdisconnect"}, false, false, "Failed!", "ERROR", TEXT_E, 2},
        {{"usbconnect", "not_started"}, false, false, "Upgraded, but the unit did not start.", "ERROR", TEXT_N, 1},
        // Batch mode changes only what a success does.
        {{"usbconnect", "usbdisconnect"}, false, true, "Failed! USB cable was disconnected.", "ERROR", TEXT_C, 1},
        {{"usbconnect"}, false, true, "Failed!", "ERROR", TEXT_D, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BatchModeGuard guard(c.batch);
        Window w(5047, scripted_run(c.posted, c.result));
        auto& queue = w.app->status_queue();
        wait_for_codes(queue, c.posted.size() + 1);

        w.app->process_queue();  // "usbconnect" only
        EXPECT_EQ(w.status_label().toStdString(), STATUS_UPGRADING);
        EXPECT_TRUE(w.app->bar_running());
        EXPECT_TRUE(w.app->poll_armed());
        EXPECT_TRUE(w.boxes.empty());
        EXPECT_EQ(queue.size(), c.posted.size());

        w.app->step_bar();
        w.app->process_queue();  // the first final code
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].title.toStdString(), c.title);
        EXPECT_EQ(w.boxes[0].text.toStdString(), c.text);
        EXPECT_EQ(w.boxes[0].status_while_shown.toStdString(), c.status);
        EXPECT_EQ(w.status_label().toStdString(), c.status);
        EXPECT_FALSE(w.app->bar_running());
        EXPECT_EQ(w.bar()->value(), 0);
        EXPECT_FALSE(w.app->poll_armed());
        EXPECT_FALSE(w.root->isVisible()) << "the window closes after the box";
        EXPECT_EQ(queue.size(), c.left_in_queue);
        EXPECT_EQ(w.app->workers_started(), 1);
    }
}

TEST(UpgradeWindow, BatchSuccessStartsTheNextWorker) {
    BatchModeGuard guard(true);
    Window w(5047, scripted_run({"usbconnect"}, true));
    auto& queue = w.app->status_queue();
    wait_for_codes(queue, 2);
    w.app->process_queue();
    w.app->process_queue();

    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].title, "Success");
    EXPECT_EQ(w.boxes[0].text.toStdString(), TEXT_B);
    EXPECT_EQ(w.boxes[0].status_while_shown.toStdString(), "Success!");
    // After OK: waiting again, a new worker with a queue of its own, polling on.
    EXPECT_TRUE(w.root->isVisible());
    EXPECT_EQ(w.status_label().toStdString(), STATUS_WAITING_NEXT);
    EXPECT_EQ(w.app->workers_started(), 2);
    EXPECT_TRUE(w.app->poll_armed());
    EXPECT_EQ(w.bar()->value(), 0);

    wait_for_codes(w.app->status_queue(), 2);  // the second run's codes, in its own queue
    w.app->process_queue();
    EXPECT_EQ(w.status_label().toStdString(), STATUS_UPGRADING);
}

// The Qt face hands the model the window's close: from the open success box
// of batch mode it ends the program, with no further worker; after OK it
// waits for the unplug with the program's wait, and closes at once there.
TEST(UpgradeWindow, BatchCloseFromTheBoxStartsNothingMore) {
    BatchModeGuard guard(true);
    kavrin::ConsoleCapture console;
    auto root = make_root_window(5047, 74);
    MyAppKavrinFirmwareUpgrade* app = nullptr;
    int boxes = 0;
    app = new MyAppKavrinFirmwareUpgrade(
        root.get(), 5047, 74, scripted_run({"usbconnect"}, true),
        [&](QWidget* parent, const QString&, const QString&) {
            ++boxes;
            parent->close();  // the window is closed while its box is open
        },
        ask_to_close_during_run, [] { ADD_FAILURE() << "a closed window waits for no unplug"; });
    root->show();
    wait_for_codes(app->status_queue(), 2);
    app->process_queue();
    app->process_queue();
    EXPECT_EQ(boxes, 1);
    EXPECT_FALSE(root->isVisible());
    EXPECT_EQ(app->workers_started(), 1);
    EXPECT_FALSE(app->poll_armed());
    kavrin::flush_console();
    EXPECT_TRUE(console.contains("The window was closed from its box; no further unit is programmed."))
        << console.text();
}

TEST(UpgradeWindow, BatchWaitsForTheUnplugAndClosesAtOnceMeanwhile) {
    BatchModeGuard guard(true);
    kavrin::ConsoleCapture console;
    std::atomic<bool> unplugged{false};
    auto root = make_root_window(5047, 74);
    auto* app = new MyAppKavrinFirmwareUpgrade(
        root.get(), 5047, 74, scripted_run({"usbconnect"}, true), [](QWidget*, const QString&, const QString&) {},
        ask_to_close_during_run, [&] {
            while (!unplugged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    root->show();
    wait_for_codes(app->status_queue(), 2);
    app->process_queue();
    app->process_queue();  // success, OK
    EXPECT_EQ(root->findChild<QLabel*>("status")->text().toStdString(), "Unplug the unit to program the next one.");
    app->process_queue();
    EXPECT_EQ(app->status_queue().size(), 0u) << "the next run waits while the unit is still in";
    root->close();
    EXPECT_FALSE(root->isVisible()) << "no question while waiting for the unplug";
    kavrin::flush_console();
    EXPECT_TRUE(console.contains("The window was closed while waiting for the unit to be unplugged."))
        << console.text();
    unplugged = true;  // the held worker may end
    for (int i = 0; i < 1000 && ThreadedTask::running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(UpgradeWindow, BusyBarStepsAndWraps) {
    Window w(5047, scripted_run({"usbconnect"}, false));
    wait_for_codes(w.app->status_queue(), 2);
    w.app->process_queue();
    ASSERT_TRUE(w.app->bar_running());
    for (int i = 0; i < 999; ++i) w.app->step_bar();
    EXPECT_EQ(w.bar()->value(), 999);
    w.app->step_bar();
    EXPECT_EQ(w.bar()->value(), 0) << "reaching the maximum wraps to empty";
    w.app->step_bar();
    EXPECT_EQ(w.bar()->value(), 1);
}

// Each label gets its font's family and, where the face fits the fixed
// width, its size; a face too wide for the window steps down until the
// longest line fits instead of being cut off.
TEST(UpgradeWindow, FontsByPlatformFitTheWindow) {
    struct Case {
        bool macos;
        QString family;  // empty: the toolkit's default family
        int normal, large;
    } cases[] = {{true, QString(), 12, 14}, {false, "Times", 12, 12}};
    for (const auto& c : cases) {
        choose_fonts(c.macos);
        Window w(5047, scripted_run({}, true));
        struct Label {
            const char* name;
            int points, margin;
            std::vector<std::string> texts;
        } labels[] = {{"instruction", c.normal, 10, {INSTRUCTIONS_5047}},
                      {"status", c.large, 15, {STATUS_WAITING_FIRST, STATUS_UPGRADING}}};
        for (const auto& l : labels) {
            const QFont font = w.root->findChild<QLabel*>(l.name)->font();
            EXPECT_EQ(font.family(), c.family.isEmpty() ? QApplication::font().family() : c.family) << l.name;
            EXPECT_LE(font.pointSizeF(), l.points) << l.name;
            const QFontMetrics metrics(font);
            for (const auto& t : l.texts) {
                for (const QString& line : QString::fromStdString(t).split('\n')) {
                    EXPECT_LE(metrics.horizontalAdvance(line), 520 - 2 * l.margin) << l.name << ": " << line.toStdString();
                }
            }
        }
        wait_for_codes(w.app->status_queue(), 1);
    }
    choose_fonts(false);
}

TEST(ThreadedTask, PostsOneFinalCodeAfterTheRun) {
    struct Case {
        RunFunction run;
        std::vector<std::string> expected;
    } cases[] = {
        {scripted_run({"usbconnect"}, true), {"usbconnect", "success"}},
        {scripted_run({"usbconnect", "wrong_hardware"}, false), {"usbconnect", "wrong_hardware", "error"}},
        {[](cmd::StatusQueue&) -> bool { throw std::runtime_error("boom"); }, {"error"}},
        {RunFunction(), {"error"}},
    };
    for (auto& c : cases) {
        kavrin::ConsoleCapture console;
        auto queue = std::make_shared<cmd::StatusQueue>();
        ThreadedTask(queue, c.run).start();
        std::vector<std::string> got;
        while (auto code = queue->take(5.0)) {
            got.push_back(*code);
            if (*code == "success" || *code == "error") break;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ThreadedTask, ApplicationBaudrateByModel) {
    for (int hw : {5012, 5024, 5031, 5032, 5048}) EXPECT_EQ(application_baudrate_for(hw), 4800) << hw;
    EXPECT_EQ(application_baudrate_for(5047), 115200);
}

// The whole flow on real timers and a real modal box: the poll every
// 100 ms, the box, and the end of the event loop when the window closes.
TEST(StartGui, RunsToTheBoxAndEndsWhenTheWindowCloses) {
    kavrin::ConsoleCapture console;
    QString title, box_text;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box_text = box->text();
            box->accept();
        }
    });
    closer.start(20);
    GuiOptions options;
    options.hw = 5032;
    options.ver = 12;
    options.run = scripted_run({"usbconnect", "wrong_hardware"}, false);
    options.resources = std::filesystem::path(KAVRIN_SOURCE_DIR) / "src" / "upgrade";
    options.after_show = [&](QWidget& root) { title = root.windowTitle(); };
    EXPECT_EQ(start_gui(options), 0);
    EXPECT_EQ(title.toStdString(), "Kavrin 5031 to 5012 firmware upgrade (version 12)");
    EXPECT_EQ(box_text.toStdString(), TEXT_E);
    EXPECT_TRUE(console.contains(qVersion()));
    EXPECT_FALSE(QApplication::windowIcon().isNull()) << "kavrin.ico is readable";
}

// Closing the window while a unit is being written asks first: "No" keeps
// the run going; "Yes" stops the run at its next safe point, and the window
// closes (status 0) once the run has ended; the console (and so the run
// log) says both.
TEST(StartGui, ClosingTheWindowDuringARunAsksAndStopsTheRunAtItsNextSafePoint) {
    kavrin::ConsoleCapture console;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    GuiOptions options;
    options.hw = 5047;
    options.ver = 74;
    options.run = [stopped](cmd::StatusQueue& queue) {
        queue.put(cmd::USBCONNECT);
        try {
            for (;;) {
                kavrin::stop_if_requested();  // between two writes, say
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } catch (const kavrin::WorkerStopped&) {
            *stopped = true;
            throw;
        }
        return true;
    };
    QTimer user;
    int closes = 0, questions = 0;
    QString question;
    bool ran_on_after_no = false;
    options.after_show = [&](QWidget& root) {
        QObject::connect(&user, &QTimer::timeout, &root, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                question = box->text();
                box->button(++questions == 1 ? QMessageBox::No : QMessageBox::Yes)->click();
                return;
            }
            if (root.findChild<QLabel*>("status")->text().toStdString() != STATUS_UPGRADING) return;
            if (closes == 1 && questions == 1) ran_on_after_no = root.isVisible() && !*stopped;
            if (closes == questions) {
                ++closes;
                // As a window manager's close comes: an event of its own (this
                // timer does not fire again while its own call is open).
                QTimer::singleShot(0, &root, [&root] { root.close(); });
            }
        });
        user.start(10);
    };
    EXPECT_EQ(start_gui(options), 0);
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(question.toStdString(), CLOSE_QUESTION);
    EXPECT_TRUE(ran_on_after_no);
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(console.contains(CLOSING_LINE));
    EXPECT_TRUE(console.contains(CLOSED_LINE));
    for (int i = 0; i < 12000 && ThreadedTask::running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One window per session: a second start finds the first, asks it to come
// forward and is told to end; a socket left by a program that crashed is
// taken over.
TEST(SingleWindow, ASecondStartBringsTheFirstForward) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                         ("single_window_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const QString name = QString::fromStdString((folder / "kavrin_upgrade.window").string());
    int forwarded = 0;
    {
        auto first = first_window_of_session(name, [&] { ++forwarded; });
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->isListening());
        EXPECT_FALSE(first_window_of_session(name, [] { ADD_FAILURE() << "a second start listens"; }));
        for (int i = 0; i < 500 && forwarded == 0; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_EQ(forwarded, 1);
    }
    // What a program that crashed leaves: a file of that name, nobody listening.
    std::ofstream(folder / "kavrin_upgrade.window") << "";
    auto after_crash = first_window_of_session(name, [] {});
    ASSERT_TRUE(after_crash);
    EXPECT_TRUE(after_crash->isListening());
    after_crash.reset();
    std::filesystem::remove_all(folder);
}
