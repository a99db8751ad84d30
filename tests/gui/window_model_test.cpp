// The upgrade window's decisions without a toolkit: what each face must
// draw, when it must arm its timers, which box follows which code and what
// follows OK. A recording face stands in for Qt and Win32; workers run in
// place, so every code is in the queue before the poll that takes it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "upgrade/texts.h"
#include "upgrade/threaded_task.h"
#include "upgrade/window_arguments.h"
#include "upgrade/window_model.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/worker_context.h"

using namespace kavrin_upgrade;

namespace {

using namespace expected_texts;

// Everything the model asks of its face, in order.
struct RecordingFace : WindowFace {
    std::vector<std::string> calls;
    WindowModel* model = nullptr;
    std::vector<std::string> status_while_box;

    void show_status(const std::string& text) override { calls.push_back("status " + text); }
    void show_bar(int value) override { calls.push_back("bar " + std::to_string(value)); }
    void arm_poll(int ms) override { calls.push_back("arm poll " + std::to_string(ms)); }
    void cancel_poll() override { calls.push_back("cancel poll"); }
    void start_bar_timer(int ms) override { calls.push_back("start bar " + std::to_string(ms)); }
    void stop_bar_timer() override { calls.push_back("stop bar"); }
    void show_box(const std::string& title, const std::string& text) override {
        calls.push_back("box " + title + ": " + text);
        // While the box is up nothing is pending that could take a code.
        EXPECT_FALSE(model->poll_armed());
        EXPECT_FALSE(model->bar_running());
        status_while_box.push_back(model->status_text());
    }
    void close_window() override { calls.push_back("close"); }

    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A run that posts `codes` and returns `result`, as program_unit would.
RunFunction scripted_run(std::vector<std::string> codes, bool result, int* runs = nullptr) {
    return [codes, result, runs](cmd::StatusQueue& queue) {
        if (runs) ++*runs;
        for (const auto& c : codes) queue.put(c);
        return result;
    };
}

// The worker, run to its end on the calling thread.
void run_in_place(const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run) {
    ThreadedTask(queue, run).run();
}

struct Fixture {
    RecordingFace face;
    WindowModel model;
    Fixture(int hw, RunFunction run, bool batch = false) : model(hw, 74, batch, std::move(run), run_in_place) {
        face.model = &model;
        model.start(face);
    }
};

}  // namespace

TEST(WindowModel, FontsColoursAndLayoutOfTheWindow) {
    choose_fonts(true);
    EXPECT_EQ(FONT_NORMAL, (FontSpec{"", 12})) << "macOS: the toolkit's default family";
    EXPECT_EQ(FONT_LARGE, (FontSpec{"", 14}));
    choose_fonts(false);
    EXPECT_EQ(FONT_NORMAL, (FontSpec{"Times", 12}));
    EXPECT_EQ(FONT_LARGE, (FontSpec{"Times", 12}));

    EXPECT_EQ(STATUS_TEXT_COLOUR, (Rgb{0, 0, 255}));     // blue
    EXPECT_EQ(STATUS_BACKGROUND, (Rgb{211, 211, 211}));  // lightgrey
    EXPECT_EQ(WINDOW_WIDTH, 520);
    EXPECT_EQ(WINDOW_HEIGHT, 400);
    EXPECT_EQ(STATUS_ROW.horizontal, 15);
    EXPECT_EQ(BAR_ROW.minimum_height, 30);
}

TEST(WindowModel, TitleAndFirstRowByModel) {
    struct Case {
        int hw;
        bool batch;
        const char* title;
        bool valid;
        const char* label_begins;
    } cases[] = {
        {5047, false, "Kavrin 5047/5048 firmware upgrade (version 74)", true,
         "This application upgrades the firmware of your Kavrin 5047 / 5048 (4G) unit.\n\nFollow these steps"},
        {5047, true, "Kavrin 5047/5048 (version 74) - BATCH MODE", true, "This application upgrades"},
        {5032, false, "Kavrin 5031 to 5012 firmware upgrade (version 74)", true,
         "Will convert your GSM 5031 to a Relay 5012 unit.\n\n"},
        {5048, false, "Kavrin 5048 firmware upgrade (version 74)", false, "ERROR: Not a valid program. Contact Halvex!"},
        {5023, true, "Kavrin 5023 (version 74) - BATCH MODE", false, "ERROR: Not a valid program. Contact Halvex!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        WindowModel model(c.hw, 74, c.batch, scripted_run({}, true), run_in_place);
        EXPECT_EQ(model.title(), c.title);
        EXPECT_EQ(model.valid_image(), c.valid);
        EXPECT_EQ(model.label_text().rfind(c.label_begins, 0), 0u) << model.label_text();
        EXPECT_EQ(model.state(), c.valid ? WindowState::Waiting : WindowState::InvalidImage);
    }
}

TEST(WindowModel, StartShowsWaitingStartsOneWorkerAndArmsThePoll) {
    kavrin::ConsoleCapture console;
    int runs = 0;
    Fixture f(5047, scripted_run({}, false, &runs));
    EXPECT_EQ(f.face.take(), (std::vector<std::string>{"status " + STATUS_WAITING_FIRST, "bar 0", "arm poll 100"}));
    EXPECT_EQ(f.model.state(), WindowState::Waiting);
    EXPECT_EQ(f.model.workers_started(), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(f.model.poll_armed());
}

TEST(WindowModel, ModelOutsideTheTableStartsNothing) {
    int runs = 0;
    Fixture f(5048, scripted_run({cmd::USBCONNECT}, true, &runs));
    f.model.poll();
    f.model.step_bar();
    EXPECT_TRUE(f.face.calls.empty()) << "the error label stays, nothing else happens";
    EXPECT_EQ(f.model.state(), WindowState::InvalidImage);
    EXPECT_EQ(f.model.workers_started(), 0);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(f.model.closed());
}

TEST(WindowModel, EmptyOrUnknownPollChangesNothingAndPollsAgain) {
    kavrin::ConsoleCapture console;
    Fixture f(5047, [](cmd::StatusQueue& queue) { return queue.put("bogus"), true; });
    while (f.model.queue().try_take()) {
    }  // what the run posted is dropped: the queue is empty
    f.face.take();
    f.model.poll();  // empty
    f.model.queue().put("bogus");
    f.model.poll();  // not a code a run posts
    EXPECT_EQ(f.face.take(),
              (std::vector<std::string>{"cancel poll", "arm poll 100", "cancel poll", "arm poll 100"}));
    EXPECT_EQ(f.model.status_text(), STATUS_WAITING_FIRST);
    EXPECT_EQ(f.model.state(), WindowState::Waiting);
}

// Each sequence a run can post and what the window shows: one code per
// poll, only the first final code is ever taken, and the window closes
// after its box (batch mode changes only what a success does).
TEST(WindowModel, EachRunSequenceGivesItsStatusBoxAndEnd) {
    struct Case {
        std::vector<std::string> posted;
        bool result;
        bool batch;
        std::string status;
        std::string title;
        const char* text;
        size_t left_in_queue;
    } cases[] = {
        {{"usbconnect"}, true, false, STATUS_SUCCESS, "Success", TEXT_A, 0},
        {{"usbconnect"}, false, false, STATUS_FAILED, "ERROR", TEXT_D, 0},
        {{"usbconnect", "wrong_hardware"}, false, false, STATUS_FAILED, "ERROR", TEXT_E, 1},
        {{"usbconnect", "usbdisconnect"}, false, false, STATUS_DISCONNECTED, "ERROR", TEXT_C, 1},
        {{"usbconnect", "usbdisconnect"}, true, false, STATUS_DISCONNECTED, "ERROR", TEXT_C, 1},
        {{"usbconnect", "wrong_hardware", "usbdisconnect"}, false, false, STATUS_FAILED, "ERROR", TEXT_E, 2},
        {{"usbconnect", "usbdisconnect"}, false, true, STATUS_DISCONNECTED, "ERROR", TEXT_C, 1},
        {{"usbconnect"}, false, true, STATUS_FAILED, "ERROR", TEXT_D, 0},
        {{"usbconnect", "wrong_hardware"}, false, true, STATUS_FAILED, "ERROR", TEXT_E, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kavrin::ConsoleCapture console;
        Fixture f(5047, scripted_run(c.posted, c.result), c.batch);
        f.face.take();

        f.model.poll();  // "usbconnect" only
        EXPECT_EQ(f.face.take(), (std::vector<std::string>{"cancel poll", "arm poll 100", "start bar 15",
                                                            "status " + STATUS_UPGRADING}));
        EXPECT_EQ(f.model.state(), WindowState::Upgrading);
        f.model.step_bar();
        f.model.step_bar();
        EXPECT_EQ(f.face.take(), (std::vector<std::string>{"bar 1", "bar 2"}));

        f.model.poll();  // the first final code
        EXPECT_EQ(f.face.take(),
                  (std::vector<std::string>{"cancel poll", "stop bar", "bar 0", "status " + c.status,
                                            "box " + c.title + ": " + c.text, "close"}));
        EXPECT_EQ(f.face.status_while_box, std::vector<std::string>{c.status});
        EXPECT_TRUE(f.model.closed());
        EXPECT_EQ(f.model.state(), WindowState::Final);
        EXPECT_EQ(f.model.queue().size(), c.left_in_queue) << "later codes are never taken";
        EXPECT_EQ(f.model.workers_started(), 1);

        f.model.poll();  // a tick that was already on its way changes nothing
        f.model.step_bar();
        EXPECT_TRUE(f.face.calls.empty());
    }
}

TEST(WindowModel, BatchSuccessWaitsForTheNextUnitWithANewWorker) {
    kavrin::ConsoleCapture console;
    int runs = 0;
    Fixture f(5047, scripted_run({"usbconnect"}, true, &runs), true);
    f.model.poll();
    for (int i = 0; i < 5; ++i) f.model.step_bar();
    f.face.take();
    f.model.poll();
    EXPECT_EQ(f.face.take(),
              (std::vector<std::string>{"cancel poll", "stop bar", "bar 0", "status " + STATUS_SUCCESS,
                                        std::string("box Success: ") + TEXT_B, "status " + STATUS_WAITING_NEXT,
                                        "arm poll 100"}));
    EXPECT_FALSE(f.model.closed());
    EXPECT_EQ(f.model.state(), WindowState::Waiting);
    EXPECT_EQ(f.model.bar_value(), 0) << "the next run starts from an empty bar";
    EXPECT_EQ(f.model.workers_started(), 2);
    EXPECT_EQ(runs, 2);

    f.model.poll();  // the second run's codes, in the queue of its own worker
    EXPECT_EQ(f.model.state(), WindowState::Upgrading);
    f.model.poll();
    EXPECT_EQ(f.model.workers_started(), 3);
    EXPECT_EQ(f.face.status_while_box, (std::vector<std::string>{STATUS_SUCCESS, STATUS_SUCCESS}));
}

// Batch mode with a way to tell the unit's going: the unit just programmed
// is still plugged in when OK is pressed, so the next worker first waits
// for it to go, and only then looks for (and programs) the next unit.
TEST(WindowModel, BatchWaitsForTheProgrammedUnitToGoBeforeTheNextRun) {
    kavrin::ConsoleCapture console;
    std::vector<std::string> steps;
    RunFunction run = [&](cmd::StatusQueue& queue) {
        steps.push_back("run");
        queue.put(cmd::USBCONNECT);
        return true;
    };
    // Workers are held until the test lets each run.
    std::vector<std::function<void()>> workers;
    WorkerStarter held = [&](const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& r) {
        workers.push_back([queue, r] { ThreadedTask(queue, r).run(); });
    };
    RecordingFace face;
    WindowModel model(5047, 74, true, run, held, Words::Window, [&] { steps.push_back("unit gone"); });
    face.model = &model;
    model.start(face);
    ASSERT_EQ(workers.size(), 1u);
    workers[0]();
    EXPECT_EQ(steps, std::vector<std::string>{"run"}) << "the first unit is looked for at once";
    model.poll();  // usbconnect
    face.take();
    model.poll();  // success: the box, and OK
    EXPECT_EQ(face.take(), (std::vector<std::string>{"cancel poll", "stop bar", "bar 0", "status " + STATUS_SUCCESS,
                                                     std::string("box Success: ") + TEXT_B,
                                                     "status Unplug the unit to program the next one.",
                                                     "arm poll 100"}));
    EXPECT_TRUE(model.waiting_for_unplug());
    EXPECT_EQ(model.state(), WindowState::Waiting);
    ASSERT_EQ(workers.size(), 2u);

    model.poll();  // the unit is still in: nothing happens
    EXPECT_EQ(model.status_text(), "Unplug the unit to program the next one.");
    EXPECT_EQ(steps.size(), 1u) << "the programmed unit must not be programmed again while it is still in";

    workers[1]();
    EXPECT_EQ(steps, (std::vector<std::string>{"run", "unit gone", "run"}));
    model.poll();  // the unit went
    EXPECT_FALSE(model.waiting_for_unplug());
    EXPECT_EQ(model.status_text(), STATUS_WAITING_NEXT);
    model.poll();  // the next unit came
    EXPECT_EQ(model.state(), WindowState::Upgrading);
    kavrin::flush_console();
    EXPECT_TRUE(console.contains("The unit was unplugged; waiting for the next one.\n")) << console.text();

    // A failure in batch mode ends as ever: no wait, no further worker.
    RecordingFace failing_face;
    WindowModel failing(5047, 74, true, scripted_run({"usbconnect"}, false), run_in_place, Words::Window,
                        [&] { ADD_FAILURE() << "waited for an unplug after a failure"; });
    failing_face.model = &failing;
    failing.start(failing_face);
    failing.poll();
    failing.poll();
    EXPECT_TRUE(failing.closed());
    EXPECT_EQ(failing.workers_started(), 1);
}

// The window closed while its box is open (the face's close reaches the
// model before the box returns), and while waiting: the program ends
// without starting the next unit, and the run log says why.
TEST(WindowModel, ClosedFromTheBoxOrWhileWaitingStartsNothingMore) {
    struct ClosingFace : RecordingFace {
        void show_box(const std::string& title, const std::string& text) override {
            RecordingFace::show_box(title, text);
            model->window_closed();
        }
    };
    {
        kavrin::ConsoleCapture console;
        ClosingFace face;
        int runs = 0;
        WindowModel model(5047, 74, true, scripted_run({"usbconnect"}, true, &runs), run_in_place, Words::Window,
                          [] { ADD_FAILURE() << "a closed window waits for nothing"; });
        face.model = &model;
        model.start(face);
        model.poll();
        face.take();
        model.poll();  // success: the box, closed from there
        EXPECT_EQ(face.take(), (std::vector<std::string>{"cancel poll", "stop bar", "bar 0", "status " + STATUS_SUCCESS,
                                                         std::string("box Success: ") + TEXT_B}))
            << "nothing after the box: no status, no poll, no second close";
        EXPECT_TRUE(model.closed());
        EXPECT_EQ(model.workers_started(), 1);
        EXPECT_EQ(runs, 1);
        model.poll();
        EXPECT_EQ(model.workers_started(), 1);
        kavrin::flush_console();
        EXPECT_TRUE(console.contains("The window was closed from its box; no further unit is programmed.\n"))
            << console.text();
    }
    const struct {
        bool programmed_one;
        const char* line;
    } waits[] = {
        {false, "The window was closed while waiting for a unit.\n"},
        {true, "The window was closed while waiting for the unit to be unplugged.\n"},
    };
    for (const auto& w : waits) {
        kavrin::ConsoleCapture console;
        std::vector<std::function<void()>> workers;
        WorkerStarter held = [&](const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& r) {
            workers.push_back([queue, r] { ThreadedTask(queue, r).run(); });
        };
        RecordingFace face;
        WindowModel model(5047, 74, true, scripted_run({"usbconnect"}, true), held, Words::Window, [] {});
        face.model = &model;
        model.start(face);
        if (w.programmed_one) {
            workers[0]();
            model.poll();
            model.poll();
        }
        model.window_closed();
        model.window_closed();  // told twice (the face's own close after the model's): said once
        EXPECT_TRUE(model.closed());
        kavrin::flush_console();
        EXPECT_EQ(console.text(), w.line);
    }
}

TEST(WindowModel, BusyBarStepsWrapsAndStopsEmpty) {
    kavrin::ConsoleCapture console;
    Fixture f(5047, scripted_run({"usbconnect"}, false));
    f.model.step_bar();
    EXPECT_EQ(f.model.bar_value(), 0) << "no stepping before the run is connected";
    f.model.poll();
    for (int i = 0; i < 999; ++i) f.model.step_bar();
    EXPECT_EQ(f.model.bar_value(), 999);
    f.model.step_bar();
    EXPECT_EQ(f.model.bar_value(), 0) << "reaching the maximum wraps to empty";
    f.model.step_bar();
    EXPECT_EQ(f.model.bar_value(), 1);
    f.model.poll();  // "error"
    EXPECT_EQ(f.model.bar_value(), 0);
    EXPECT_FALSE(f.model.bar_running());
}

// The program's worker on a thread of its own: its codes reach the same
// queue and it does not hold the process.
TEST(WindowModel, BackgroundWorkerPostsIntoTheWindowsQueue) {
    kavrin::ConsoleCapture console;
    RecordingFace face;
    WindowModel model(5047, 74, false, scripted_run({"usbconnect"}, true));
    face.model = &model;
    model.start(face);
    std::vector<std::string> got;
    while (got.size() < 2) {
        auto code = model.queue().take(30.0);
        ASSERT_TRUE(code) << "the worker did not post";
        got.push_back(*code);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"usbconnect", "success"}));
    // Posting is the worker's last act; let it finish before the test ends.
    for (int i = 0; i < 3000 && ThreadedTask::running() > 0; ++i) kavrin::sleep(0.01);
}

// The program ends at once when no worker runs (finish_program): a worker
// must count as finished only once its state (the run's link and transport)
// is torn down, or the end of the program races that teardown.
TEST(ThreadedTask, CountsAWorkerFinishedOnlyAfterItsStateIsTornDown) {
    static std::atomic<int> running_at_teardown{-1};
    struct RunState {
        ~RunState() { running_at_teardown = ThreadedTask::running(); }
    };
    auto queue = std::make_shared<cmd::StatusQueue>();
    ThreadedTask(queue, [](cmd::StatusQueue&) {
        kavrin::worker_state<RunState>();  // as the link keeps its transport
        return true;
    }).start();
    ASSERT_EQ(queue->take(30.0), std::optional<std::string>(cmd::SUCCESS));
    for (int i = 0; i < 3000 && ThreadedTask::running() > 0; ++i) kavrin::sleep(0.01);
    ASSERT_EQ(ThreadedTask::running(), 0);
    EXPECT_GE(running_at_teardown.load(), 1) << "the worker was counted finished before its state was torn down";
}

// The command line of the window program, the same on Linux and Windows.
TEST(WindowArguments, SimulateHelpAndWrongArguments) {
    struct Case {
        std::vector<const char*> args;
        bool simulate;
        std::optional<int> exit_status;
        const char* says;  // in the console ("" for nothing)
    };
    const Case cases[] = {
        {{}, false, std::nullopt, ""},
        {{"--simulate"}, true, std::nullopt, ""},
        {{"--help"}, false, 0, "Usage: kavrin_upgrade [--simulate]\n"},
        {{"--simulate", "-h"}, true, 0, "Usage: kavrin_upgrade [--simulate]\n"},
        {{"--simulat"}, false, 2, "kavrin_upgrade: unknown argument '--simulat'\nUsage: kavrin_upgrade"},
#ifdef _WIN32
        {{"/?"}, false, 0, "Usage: kavrin_upgrade [--simulate]\n"},
#else
        {{"/?"}, false, 2, "unknown argument '/?'"},
#endif
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"kavrin_upgrade"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        kavrin::ConsoleCapture console;
        const auto got = read_window_arguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got.simulate, c.simulate);
        EXPECT_EQ(got.exit_status, c.exit_status);
        kavrin::flush_console();
        if (*c.says) {
            EXPECT_TRUE(console.contains(c.says)) << console.text();
        } else {
            EXPECT_EQ(console.text(), "");
        }
    }
}

// --sim-fault takes the virtual unit's fault names (the program hands them
// in), with the console program's refusals.
TEST(WindowArguments, SimFaultTakesTheNamesItIsGiven) {
    const std::vector<std::string> names = {"no-unit", "write-refused"};
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exit_status;
        const char* fault;
        const char* says;
    };
    const Case cases[] = {
        {{"--simulate", "--sim-fault", "write-refused"}, std::nullopt, "write-refused", ""},
        {{"--sim-fault=no-unit", "--simulate"}, std::nullopt, "no-unit", ""},
        {{"--simulate", "--sim-fault", "meteor"}, 2, "", "--sim-fault does not know the fault 'meteor'"},
        {{"--simulate", "--sim-fault"}, 2, "", "--sim-fault needs a value"},
        {{"--sim-fault", "no-unit"}, 2, "", "--sim-fault needs --simulate"},
        {{"--help"}, 0, "",
         "  --sim-fault F  with --simulate: a fault at a named moment, one of\n    no-unit, write-refused\n"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"kavrin_upgrade"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv[1]);
        kavrin::ConsoleCapture console;
        const auto got = read_window_arguments(static_cast<int>(argv.size()), argv.data(), names);
        EXPECT_EQ(got.exit_status, c.exit_status);
        EXPECT_EQ(got.sim_fault, c.fault);
        kavrin::flush_console();
        EXPECT_TRUE(console.contains(c.says)) << console.text();
        if (c.exit_status == 2) EXPECT_TRUE(console.contains("Usage: kavrin_upgrade [--simulate]\n")) << console.text();
    }
    // Without names (a program with no virtual unit) --sim-fault is no argument.
    kavrin::ConsoleCapture console;
    std::vector<const char*> argv{"kavrin_upgrade", "--simulate", "--sim-fault", "no-unit"};
    EXPECT_EQ(read_window_arguments(static_cast<int>(argv.size()), argv.data()).exit_status, 2);
}

// Every way a run can end, through the window's words and the page's: both
// faces reach the same final code, status line, box title and end; only
// the box text may differ (the page says what to do on a page).
TEST(WindowModel, WindowAndPageGiveTheSameResultForEveryOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> posted;
        bool result;
        bool batch;
        std::string code;
        std::string status;
        std::string title;
        bool closes;
    } cases[] = {
        {"success", {"usbconnect"}, true, false, "success", STATUS_SUCCESS, "Success", true},
        {"batch success", {"usbconnect"}, true, true, "success", STATUS_SUCCESS, "Success", false},
        {"failure", {"usbconnect"}, false, false, "error", STATUS_FAILED, "ERROR", true},
        {"unplugged", {"usbconnect", "usbdisconnect"}, false, false, "usbdisconnect", STATUS_DISCONNECTED,
         "ERROR", true},
        {"wrong hardware", {"usbconnect", "wrong_hardware"}, false, false, "wrong_hardware", STATUS_FAILED,
         "ERROR", true},
        {"not started", {"usbconnect", "not_started"}, false, false, "not_started", STATUS_NOT_STARTED, "ERROR",
         true},
        {"not started, batch", {"usbconnect", "not_started"}, false, true, "not_started", STATUS_NOT_STARTED,
         "ERROR", true},
        {"failed before the unit was connected", {}, false, false, "error", STATUS_FAILED, "ERROR", true},
    };
    // What the model shows while its box is up (a batch success goes on
    // to the next unit once a blocking box returns).
    struct BoxFace : RecordingFace {
        bool blocks = true;
        std::string code, status, title, text;
        bool box_blocks() const override { return blocks; }
        void show_box(const std::string& t, const std::string& x) override {
            RecordingFace::show_box(t, x);
            code = model->final_code();
            status = model->status_text();
            title = model->box_title();
            text = model->box_text();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Words words : {Words::Window, Words::Page}) {
            SCOPED_TRACE(words == Words::Page ? "page" : "window");
            kavrin::ConsoleCapture console;
            BoxFace face;
            face.blocks = words == Words::Window;  // the page's box does not block
            WindowModel model(5047, 74, c.batch, scripted_run(c.posted, c.result), run_in_place, words);
            face.model = &model;
            model.start(face);
            while (model.state() != WindowState::Final && model.workers_started() == 1) model.poll();
            EXPECT_EQ(face.code, c.code);
            EXPECT_EQ(face.status, c.status);
            EXPECT_EQ(face.title, c.title);
            const auto outcome = words == Words::Page ? page_final_outcome(c.code, 74, c.batch)
                                                      : final_outcome(c.code, 74, c.batch);
            ASSERT_TRUE(outcome);
            EXPECT_EQ(face.text, outcome->box_text);
            EXPECT_EQ(model.box_open(), words == Words::Page);
            if (words == Words::Page) model.box_closed();
            EXPECT_FALSE(model.box_open());
            EXPECT_EQ(model.closed(), c.closes);
            EXPECT_EQ(model.can_start_again(), c.closes);
            EXPECT_EQ(model.workers_started(), c.closes ? 1 : 2);
        }
    }
}

TEST(WindowModel, PageWordsKeepTheWindowsMeaning) {
    for (const char* code : {"success", "usbdisconnect", "error", "wrong_hardware", "not_started"}) {
        SCOPED_TRACE(code);
        const auto window = final_outcome(code, 74, false);
        const auto page = page_final_outcome(code, 74, false);
        ASSERT_TRUE(window && page);
        EXPECT_EQ(page->status, window->status);
        EXPECT_EQ(page->box_title, window->box_title);
        EXPECT_EQ(page->box_text.find("program"), std::string::npos) << "a page is not a program: " << page->box_text;
    }
    EXPECT_FALSE(page_final_outcome("usbconnect", 74, false));
    WindowModel page(5047, 74, false, scripted_run({}, true), run_in_place, Words::Page);
    EXPECT_EQ(page.steps().size(), 4u);
    EXPECT_NE(page.steps()[2].find("Connect the unit"), std::string::npos) << "the page's own step";
    EXPECT_EQ(page.status_text(), PAGE_STATUS_WAITING_FIRST);
    EXPECT_EQ(page.label_text(), page.sentence() + ".");
    WindowModel window(5047, 74, false, scripted_run({}, true), run_in_place);
    EXPECT_TRUE(window.steps().empty()) << "the window keeps its own instruction text";
    EXPECT_EQ(window.label_text(), instruction_text(window.sentence()));
}

// After a run that ended, "Try again" (or "Upgrade another unit") starts a
// new worker whose queue holds nothing of the last run.
TEST(WindowModel, StartAgainAfterTheBoxRunsANewWorkerOnAnEmptyQueue) {
    kavrin::ConsoleCapture console;
    int runs = 0;
    Fixture f(5047, scripted_run({"usbconnect", "wrong_hardware", "usbdisconnect"}, false, &runs));
    f.model.start_again();
    EXPECT_EQ(f.model.workers_started(), 1) << "nothing while the first run goes on";
    f.model.poll();
    f.model.poll();
    ASSERT_TRUE(f.model.closed());
    EXPECT_EQ(f.model.final_code(), "wrong_hardware");
    f.face.take();
    f.model.start_again();
    EXPECT_EQ(f.face.take(), (std::vector<std::string>{"status " + STATUS_WAITING_NEXT, "arm poll 100"}));
    EXPECT_EQ(f.model.state(), WindowState::Waiting);
    EXPECT_EQ(f.model.final_code(), "");
    EXPECT_EQ(runs, 2);
    f.model.poll();
    EXPECT_EQ(f.model.state(), WindowState::Upgrading) << "the last run's later codes are not in the new queue";
    f.model.poll();
    EXPECT_EQ(f.model.final_code(), "wrong_hardware");
}

// Batch mode switched during a run changes nothing of that run; it takes
// effect with the next worker. While a worker waits for its unit, that unit
// is the next one.
TEST(WindowModel, BatchSwitchTakesEffectFromTheNextUnit) {
    kavrin::ConsoleCapture console;
    Fixture f(5047, scripted_run({"usbconnect"}, true));
    f.model.poll();
    ASSERT_EQ(f.model.state(), WindowState::Upgrading);
    EXPECT_FALSE(f.model.batch_switch_enabled());
    f.model.set_batch(true);
    EXPECT_FALSE(f.model.batch());
    EXPECT_TRUE(f.model.batch_wanted());
    EXPECT_EQ(f.model.title(), "Kavrin 5047/5048 firmware upgrade (version 74)");
    f.model.poll();
    EXPECT_TRUE(f.model.closed()) << "the run that was going on ends as it began, without batch mode";
    EXPECT_EQ(f.model.box_text(), TEXT_A);
    EXPECT_TRUE(f.model.batch_switch_enabled());
    f.model.start_again();
    EXPECT_TRUE(f.model.batch());
    EXPECT_EQ(f.model.title(), "Kavrin 5047/5048 (version 74) - BATCH MODE");
    f.model.set_batch(false);  // still waiting for the unit: this one
    EXPECT_FALSE(f.model.batch());
    EXPECT_EQ(f.model.title(), "Kavrin 5047/5048 firmware upgrade (version 74)");
}

TEST(WindowModel, RunProgressAndTabTitle) {
    kavrin::ConsoleCapture console;
    Fixture f(5047, scripted_run({"usbconnect"}, true));
    EXPECT_EQ(f.model.tab_title(), f.model.title());
    f.model.poll();
    EXPECT_TRUE(f.model.progress("entry", 0, 0));
    EXPECT_EQ(f.model.run_progress(), (RunProgress{"Entering the bootloader", 0}));
    EXPECT_TRUE(f.model.progress("write", 50, 100));
    EXPECT_EQ(f.model.run_progress(), (RunProgress{"Writing", 42}));
    EXPECT_FALSE(f.model.progress("write", 50, 100)) << "nothing new to draw";
    EXPECT_FALSE(f.model.progress("teleport", 1, 2)) << "a phase the model does not know";
    EXPECT_TRUE(f.model.progress("verify", 0, 100));
    EXPECT_EQ(f.model.run_progress().percent, 70);
    EXPECT_EQ(f.model.tab_title(), "70 % - " + f.model.title());
    f.model.poll();
    EXPECT_EQ(f.model.tab_title(), "Success - " + f.model.title());
    EXPECT_FALSE(f.model.progress("write", 1, 2)) << "no progress after the end";
}

TEST(WindowModel, FitTextStepsDownUntilTheWidestLineFits) {
    // A face whose text is 40 pixels wide per point.
    std::vector<double> asked;
    auto widest = [&](double points) {
        asked.push_back(points);
        return static_cast<int>(points * 40);
    };
    EXPECT_EQ(fit_points(12, 480, widest), 12);
    EXPECT_EQ(asked, (std::vector<double>{12}));
    EXPECT_EQ(fit_points(12, 470, widest), 11.5);
    EXPECT_EQ(fit_points(12, 400, widest), 10);
    EXPECT_EQ(fit_points(12, 10, widest), MIN_POINTS) << "never below the smallest size";
    EXPECT_EQ(fit_points(6, 10, widest), 6) << "a size below the smallest is kept as it is";
}
