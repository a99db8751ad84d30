// The module's entry: the upgrade window's model and worker, in a web page.
// The model decides everything the window decides (the poll of the run's
// codes, the final box, what follows it, batch mode); the page's
// JavaScript draws the model's view and hands back the ticks of the poll
// timer and the user's clicks. The run itself is the desktop program's.
#include <emscripten.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench/run/run_bound.h"

#include "bootloader/protocol/cmd.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/image/image_check.h"
#include "bootloader/run/program_run.h"
#include "bootloader/run/run_events.h"
#include "prog/prog.h"
#include "upgrade/texts.h"
#include "upgrade/threaded_task.h"
#include "upgrade/window_model.h"
#include "util/console.h"
#include "web/fibers.h"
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
    j["again"] = !m.can_start_again()                    ? ""
                 : m.final_code() == cmd::SUCCESS         ? "Upgrade another unit"
                                                         : "Try again";
    j["image"] = {{"model", prog::hw}, {"version", prog::ver}, {"revision", prog::rev}, {"gitrev", prog::gitrev}};
    // Most poll ticks change nothing: the page is not touched then.
    static std::string last;
    std::string view = j.dump();
    if (view == last) return;
    last = std::move(view);
    kv_view(last.c_str());
}

// The run's phases and bytes, handed to the model on the page's one thread.
class ProgressRelay final : public run_events::Observer {
public:
    void phase(run_events::Phase p) override { tell(p, 0, 0); }
    void progress(run_events::Phase p, size_t done, size_t total) override { tell(p, done, total); }

private:
    static void tell(run_events::Phase p, size_t done, size_t total) {
        if (the_model && the_model->progress(run_events::phase_name(p), done, total)) send_view();
    }
};

// One programming run of the page's worker.
bool page_run(cmd::StatusQueue& queue) {
    static int runs = 0;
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
    on(PageEvent::StartAgain, [](WindowModel& m, const uint8_t*, size_t) { m.start_again(); });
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
