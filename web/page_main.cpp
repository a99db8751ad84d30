// The module's entry: the upgrade window's model and worker, in a web page.
// The model decides everything the window decides (the poll of the run's
// codes, the final box, what follows it, batch mode); the page's
// JavaScript draws the model's view and hands back the ticks of the poll
// timer and the user's clicks. The run itself is the desktop program's.
#include <emscripten.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "sim/run_bound.h"

#include "bootloader/devtools/program_unit.h"
#include "bootloader/protocol/cmd.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/protocol/models.h"
#include "bootloader/image/image_check.h"
#include "bootloader/run/program_run.h"
#include "bootloader/protocol/run_events.h"
#include "prog/prog.h"
#include "upgrade/texts.h"
#include "upgrade/threaded_task.h"
#include "upgrade/window_model.h"
#include "util/console.h"
#include "util/fibers.h"
#include "web/page_events.h"
#include "web/sim_device.h"

#ifndef KAVRIN_PAGE_VERSION
#define KAVRIN_PAGE_VERSION "0"
#endif

// clang-format off
EM_JS(void, kv_console, (const char* text, int size), {
    Module.kv.console(UTF8ToString(text, size));
});
EM_JS(void, kv_view, (const char* json), { Module.kv.view(JSON.parse(UTF8ToString(json))); });
EM_JS(void, kv_arm_poll, (int ms), { Module.kv.armPoll(ms); });
EM_JS(void, kv_cancel_poll, (), { Module.kv.cancelPoll(); });
EM_JS(int, kv_option_int, (const char* name), { return Module.kv.optionInt(UTF8ToString(name)); });
EM_JS(int, kv_option_text, (const char* name, char* buf, int cap), {
    return stringToUTF8(Module.kv.optionText(UTF8ToString(name)), buf, cap);
});
EM_JS(void, kv_bench, (const char* json), { Module.kv.bench(JSON.parse(UTF8ToString(json))); });
EM_JS(int, kv_platform, (char* buf, int cap), { return stringToUTF8(navigator.userAgent || "", buf, cap); });
EM_JS(int, kv_dev_releases, (), { return Module.kv.deviceReleases(); });
// clang-format on

namespace {

using kavrin::line;
using kavrin_upgrade::WindowModel;
using kavrin_upgrade::WindowState;

std::string option_text(const char* name) {
    char buf[512] = {};
    kv_option_text(name, buf, sizeof buf);
    return buf;
}

struct Options {
    bool simulate = false;
    bool bench = false;
};
Options& options() {
    static Options o;
    return o;
}

// The page draws the model: every change is sent as one view after the
// event that caused it. The busy bar's timer is not run: the page shows
// the run's real progress instead.
class PageFace final : public kavrin_upgrade::WindowFace {
public:
    void show_status(const std::string&) override {}
    void show_bar(int) override {}
    void arm_poll(int milliseconds) override { kv_arm_poll(milliseconds); }
    void cancel_poll() override { kv_cancel_poll(); }
    void start_bar_timer(int) override {}
    void stop_bar_timer() override {}
    void show_box(const std::string&, const std::string&) override {}
    bool box_blocks() const override { return false; }
    void close_window() override {}
};

WindowModel* the_model = nullptr;

// The start step waits at most this long for the new firmware: the pause
// before the start command, then up to three start commands, each with 10 s
// for the application's announcement and 1 s for the bootloader's answer.
constexpr double START_WAIT_LIMIT = 1.0 + 3 * (10.0 + 1.0);
// How often a run that waits for the unit to be plugged in again looks.
constexpr double REPLUG_POLL = 0.1;

// What the page follows of a run beside the model: the unit it claimed, the
// wait for its start, and whether the next run waits until the unit was
// plugged in again (as the box after the run asks).
struct RunNotes {
    int releases_at_claim = -1;   // the page's device releases when the run claimed its unit
    int unit_model = 0;           // the unit's model, as its bootloader said (0: not known)
    double start_wait_from = -1;  // when the run began to start the new firmware
    int run = 0;                  // the page's runs so far
    std::string replug_after;     // the final code whose box asked for a replug ("": none asked)
    bool waiting_replug = false;
};
RunNotes& notes() {
    static RunNotes n;
    return n;
}

const char* state_name(const WindowModel& m) {
    switch (m.state()) {
        case WindowState::InvalidImage: return "invalid";
        case WindowState::Waiting: return "waiting";
        case WindowState::Upgrading: return "upgrading";
        case WindowState::Final: return "final";
    }
    return "waiting";
}

// What the page shows, all of it from the model.
void send_view() {
    const WindowModel& m = *the_model;
    nlohmann::json j;
    j["title"] = m.title();
    j["tabTitle"] = m.tab_title();
    j["state"] = state_name(m);
    j["code"] = m.final_code();
    j["status"] = m.status_text();
    if (m.valid_image()) {
        j["sentence"] = m.label_text();
        j["steps"] = m.steps();
    } else {
        j["error"] = m.label_text();
    }
    j["progress"] = {{"phase", m.run_progress().phase}, {"percent", m.run_progress().percent}};
    j["box"] = {{"open", m.box_open()}, {"title", m.box_title()}, {"text", m.box_text()}};
    j["batch"] = m.batch();
    j["batchWanted"] = m.batch_wanted();
    j["batchEnabled"] = m.batch_switch_enabled();
    // After a run that ended: the way to the next one.
    // (A unit of another model is not tried again: its box sends the user
    // to the page for that model.)
    j["again"] = !m.can_start_again() || m.final_code() == cmd::WRONG_HARDWARE ? ""
                 : m.final_code() == cmd::SUCCESS                               ? "Upgrade another unit"
                                                                                : "Try again";
    const RunNotes& n = notes();
    j["box"]["detail"] = m.box_open() && m.final_code() == cmd::WRONG_HARDWARE && n.unit_model > 0
                             ? kavrin::format("This unit is a Kavrin %d; this page upgrades Kavrin %s units.",
                                              n.unit_model, kavrin_upgrade::model_part(prog::hw).c_str())
                             : "";
    j["hint"] = !n.waiting_replug                  ? ""
                : n.replug_after == cmd::SUCCESS ? "Unplug the upgraded unit and plug in the next one."
                                                 : "Unplug the unit and plug it in again.";
    j["wait"] = "";
    if (m.state() == WindowState::Upgrading && n.start_wait_from >= 0) {
        const double left = std::max(0.0, START_WAIT_LIMIT - (kavrin::now() - n.start_wait_from));
        j["wait"] = kavrin::format("Waiting for the unit to start its new firmware: at most %d s more.",
                                   static_cast<int>(std::ceil(left)));
    }
    j["image"] = {{"model", prog::hw}, {"version", prog::ver}, {"revision", prog::rev}, {"gitrev", prog::gitrev}};
    // Most poll ticks change nothing: the page is not touched then.
    static std::string last;
    std::string view = j.dump();
    if (view == last) return;
    last = std::move(view);
    kv_view(last.c_str());
}

// While the run waits for its unit to start the new firmware, the bar and
// the words move on once a second with the time waited (a fiber of its own:
// the run's wait says nothing until it ends), up to the most it waits.
void follow_start_wait(int run) {
    kavrin::Thread([run] {
        for (;;) {
            const RunNotes& n = notes();
            if (n.run != run || n.start_wait_from < 0 || the_model->state() != WindowState::Upgrading) return;
            const double waited = std::min(kavrin::now() - n.start_wait_from, START_WAIT_LIMIT);
            the_model->progress(run_events::phase_name(run_events::Phase::Start), static_cast<size_t>(waited * 1000),
                                static_cast<size_t>(START_WAIT_LIMIT * 1000));
            send_view();
            kavrin::sleep(1.0);
        }
    }).detach();
}

// The run's phases and bytes, handed to the model on the page's one thread.
class ProgressRelay final : public run_events::Observer {
public:
    void phase(run_events::Phase p) override {
        note(p);
        tell(p, 0, 0);
    }
    void progress(run_events::Phase p, size_t done, size_t total) override { tell(p, done, total); }

private:
    // Called on the worker, whose link and bootloader record these are.
    static void note(run_events::Phase p) {
        auto& n = notes();
        if (p == run_events::Phase::Entry) n.releases_at_claim = kv_dev_releases();
        if (p == run_events::Phase::Check) {
            const auto& info = commands::bootloader_info();
            if (info && !info->error) n.unit_model = commands::model_number(info->hardwareid);
        }
        if (p == run_events::Phase::Start) {
            n.start_wait_from = kavrin::now();
            follow_start_wait(n.run);
        }
    }
    static void tell(run_events::Phase p, size_t done, size_t total) {
        if (the_model && the_model->progress(run_events::phase_name(p), done, total)) send_view();
    }
};

// The box asked for the unit to be unplugged and plugged in again: the run
// waits until the page's unit was let go, then for a unit as ever (the
// virtual unit is pulled out, and plugged in again below, as a user would).
void wait_for_replug(int releases) {
    auto& n = notes();
    if (options().simulate && kavrin::web::virtual_unit().plugged()) {
        line("Simulation: the virtual unit is unplugged.");
        kavrin::web::virtual_unit().unplug();
    }
    n.waiting_replug = true;
    send_view();
    while (kv_dev_releases() <= releases) kavrin::sleep(REPLUG_POLL);
    n.waiting_replug = false;
    send_view();
}

// One programming run of the page's worker.
bool page_run(cmd::StatusQueue& queue) {
    static int runs = 0;
    auto& n = notes();
    if (!n.replug_after.empty()) wait_for_replug(n.releases_at_claim);
    n.replug_after.clear();
    n.releases_at_claim = -1;
    n.unit_model = 0;
    n.start_wait_from = -1;
    ++n.run;
    ProgressRelay relay;
    run_events::ObserverScope follow(relay);
    // The virtual unit, pulled out by the last run, is plugged in again as
    // a user would before trying again.
    if (options().simulate && runs++ > 0 && !kavrin::web::virtual_unit().plugged()) {
        line("Simulation: the virtual unit is plugged in again after 1.0 s.");
        kavrin::web::virtual_unit().plug_after(1.0);
    }
    commands::APPLICATION_BAUDRATE = kavrin_upgrade::application_baudrate_for(prog::hw);
    // ?chunk=1024: the read-back in the requests the macOS program makes.
    if (const std::string chunk = option_text("chunk"); !chunk.empty()) commands::set_read_back_chunk(std::stoi(chunk));
    const double t0 = kavrin::now();
    const bool ok = commands::program_unit(std::cref(prog::prog()), false, &queue);
    n.start_wait_from = -1;  // (the model may take the run's last code a poll later)
    send_view();
    if (options().bench) {
        const double measured = kavrin::now() - t0;
        const auto b = kavrin::bench::run_bound(kavrin::web::virtual_unit(),
                                               commands::convert_dict_to_memory(prog::prog()).first);
        nlohmann::json j = {{"ok", ok}, {"measured", measured}, {"bound", b.bound},
                            {"line_bytes", b.line_bytes}, {"line_time", b.line_time},
                            {"flash_time", b.flash_time}, {"fixed_pauses", b.fixed_pauses},
                            {"ratio", measured / b.bound}};
        kv_bench(j.dump().c_str());
    }
    return ok;
}

// The page's first line: what runs, and where.
void header_line() {
    char ua[256] = {};
    kv_platform(ua, sizeof ua);
    line(kavrin::format("Running in a web page: Kavrin upgrade page %s, image for %d version %d (revision %d, "
                        "tree %s), browser %s",
                        KAVRIN_PAGE_VERSION, prog::hw, prog::ver, prog::rev, prog::gitrev, ua));
}

// Starts the virtual unit when the page asks for it (in a fiber: it waits).
void start_simulation() {
    kavrin::web::SimOptions sim;
    sim.model = kv_option_int("model");
    sim.unplug = option_text("unplug");
    const std::string refuse = option_text("refuse");
    sim.refuse_writes = refuse == "write";
    sim.refuse_start = refuse == "start";
    sim.refuse_open = refuse == "open";
    sim.send_lag = kv_option_int("sendlag") / 1000.0;
    sim.world = option_text("world");
    // ?simulate&bench: the unit is there at once, and the run is timed
    // against its physical bound.
    if (options().bench) sim.plug_delay = 0;
    kavrin::web::start_virtual_unit(sim);
}

void on(kavrin::web::PageEvent kind, void (*act)(WindowModel&, const uint8_t*, size_t)) {
    kavrin::web::on_page_event(kind, [act](const uint8_t* data, size_t size) {
        act(*the_model, data, size);
        send_view();
    });
}

}  // namespace

int main() {
    static kavrin::web::PageClock clock;
    options().simulate = kv_option_int("simulate") != 0;
    options().bench = options().simulate && kv_option_int("bench") != 0;
    // ?simulate&virtual: the virtual unit and the run on virtual time.
    kavrin::web::set_virtual_time(options().simulate && kv_option_int("virtual"));
    kavrin::set_clock(&clock);
    kavrin::set_console_sink([](std::string_view text) { kv_console(text.data(), static_cast<int>(text.size())); });
    kavrin::web::install_event_pump();

    static PageFace face;
    static WindowModel model(prog::hw, prog::ver, kv_option_int("batch") != 0, page_run,
                             kavrin_upgrade::start_background_worker, kavrin_upgrade::Words::Page);
    the_model = &model;
    using kavrin::web::PageEvent;
    on(PageEvent::PollTick, [](WindowModel& m, const uint8_t*, size_t) { m.poll(); });
    on(PageEvent::BoxClosed, [](WindowModel& m, const uint8_t*, size_t) { m.box_closed(); });
    on(PageEvent::StartAgain, [](WindowModel& m, const uint8_t*, size_t) {
        // The button does what the box said: no retry for a unit of another
        // model; a unit still plugged in since the run claimed it is first
        // unplugged and plugged in again (a new unit after a success).
        if (!m.can_start_again() || m.final_code() == cmd::WRONG_HARDWARE) return;
        auto& n = notes();
        if (n.releases_at_claim >= 0 && kv_dev_releases() == n.releases_at_claim) n.replug_after = m.final_code();
        m.start_again();
    });
    on(PageEvent::BatchSwitch, [](WindowModel& m, const uint8_t* data, size_t size) {
        m.set_batch(size > 0 && data[0] != 0);
    });
    // On virtual time nothing is left to do once the run is over and its
    // worker has ended: the page rests until the user acts.
    kavrin::web::set_rest_check(
        [] { return the_model->state() != WindowState::Waiting && the_model->state() != WindowState::Upgrading &&
                    kavrin_upgrade::ThreadedTask::running() == 0; });

    if (model.valid_image()) {
        header_line();
        if (options().simulate) {
            // The virtual unit is made in a fiber before the first run looks for it.
            kavrin::Thread([] {
                start_simulation();
                model.start(face);
                send_view();
            }).detach();
        } else {
            model.start(face);
        }
    } else {
        model.start(face);  // an image for no known model: the error label only, no run
    }
    send_view();
    kavrin::web::run_scheduler();
}
