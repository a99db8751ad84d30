// The module's entry: the upgrade window's worker and texts, in a web page.
// The page's JavaScript draws what the window draws and takes the status
// codes the run posts; the run itself is the desktop program's.
#include <emscripten.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench/run/run_bound.h"

#include "bootloader/cmd.h"
#include "bootloader/commands.h"
#include "bootloader/image_check.h"
#include "bootloader/msg.h"
#include "bootloader/program_run.h"
#include "prog/prog.h"
#include "upgrade/texts.h"
#include "util/console.h"
#include "util/sync.h"
#include "web/fibers.h"
#include "web/page_events.h"
#include "web/sim_device.h"

// clang-format off
EM_JS(void, kv_console, (const char* text, int size), {
    Module.kv.console(UTF8ToString(text, size));
});
EM_JS(void, kv_status, (const char* code), { Module.kv.status(UTF8ToString(code)); });
EM_JS(void, kv_texts, (const char* json), { Module.kv.texts(JSON.parse(UTF8ToString(json))); });
EM_JS(int, kv_option_int, (const char* name), { return Module.kv.optionInt(UTF8ToString(name)); });
EM_JS(int, kv_option_text, (const char* name, char* buf, int cap), {
    return stringToUTF8(Module.kv.optionText(UTF8ToString(name)), buf, cap);
});
EM_JS(void, kv_bench, (const char* json), { Module.kv.bench(JSON.parse(UTF8ToString(json))); });
EM_JS(int, kv_platform, (char* buf, int cap), { return stringToUTF8(navigator.userAgent || "", buf, cap); });
// clang-format on

namespace {

using kavrin::line;
namespace texts = kavrin_upgrade;

std::string option_text(const char* name) {
    char buf[64] = {};
    kv_option_text(name, buf, sizeof buf);
    return buf;
}

// What the page shows, from the window's own texts.
std::string page_texts(bool batch) {
    nlohmann::json j;
    j["title"] = texts::window_title(prog::hw, prog::ver, batch);
    j["model"] = prog::hw;
    j["version"] = prog::ver;
    j["revision"] = prog::rev;
    j["gitrev"] = prog::gitrev;
    if (auto sentence = texts::model_sentence(prog::hw)) {
        j["instructions"] = texts::instruction_text(*sentence);
    } else {
        j["error"] = texts::ERROR_TEXT;
    }
    j["status"] = {{"waiting_first", texts::STATUS_WAITING_FIRST},
                   {"waiting_next", texts::STATUS_WAITING_NEXT},
                   {"upgrading", texts::STATUS_UPGRADING}};
    for (const auto& code : {cmd::SUCCESS, cmd::USBDISCONNECT, cmd::ERROR, cmd::WRONG_HARDWARE}) {
        auto outcome = texts::final_outcome(code, prog::ver, batch);
        if (outcome) j["final"][code] = {{"status", outcome->status}, {"title", outcome->box_title},
                                         {"text", outcome->box_text}};
    }
    return j.dump();
}

struct Page {
    cmd::StatusQueue queue;
    std::mutex mutex;
    kavrin::CondVar next;
    bool next_asked = false;
};

Page& page() {
    static Page p;
    return p;
}

// Hands each status code to the page as soon as it is posted.
void forward_statuses() {
    for (;;) {
        auto code = page().queue.take(kavrin::FOREVER);
        if (code) kv_status(code->c_str());
    }
}

// The window's worker: one run, then "success" or "error"; in batch mode a
// success waits for the user's OK and runs again for the next unit.
void runs() {
    const bool batch = kv_option_int("batch") != 0;
    kv_texts(page_texts(batch).c_str());
    if (!texts::model_sentence(prog::hw)) return;  // an image for no known model: no run
    {
        char ua[256] = {};
        kv_platform(ua, sizeof ua);
        line(std::string("Running in a web page: ") + ua);
    }
    const bool simulate = kv_option_int("simulate") != 0;
    // ?simulate&bench: the unit is there at once, and the run is timed
    // against its physical bound.
    const bool bench = simulate && kv_option_int("bench") != 0;
    if (simulate) {
        kavrin::web::SimOptions sim;
        sim.model = kv_option_int("model");
        sim.unplug = option_text("unplug");
        sim.refuse_writes = option_text("refuse") == "write";
        if (bench) sim.plug_delay = 0;
        kavrin::web::start_virtual_unit(sim);
    }
    for (;;) {
        commands::APPLICATION_BAUDRATE = texts::application_baudrate_for(prog::hw);
        bool ok = false;
        const double t0 = kavrin::now();
        try {
            ok = commands::program_unit(std::cref(prog::prog()), false, &page().queue);
        } catch (const std::exception& e) {
            line(std::string("program_unit: Error! ") + e.what());
        }
        if (bench) {
            const double measured = kavrin::now() - t0;
            const auto b = kavrin::bench::run_bound(kavrin::web::virtual_unit(),
                                                   commands::convert_dict_to_memory(prog::prog()).first);
            nlohmann::json j = {{"ok", ok}, {"measured", measured}, {"bound", b.bound},
                                {"line_bytes", b.line_bytes}, {"line_time", b.line_time},
                                {"flash_time", b.flash_time}, {"fixed_pauses", b.fixed_pauses},
                                {"ratio", measured / b.bound}};
            kv_bench(j.dump().c_str());
        }
        page().queue.put(ok ? cmd::SUCCESS : cmd::ERROR);
        if (!(ok && batch)) return;
        std::unique_lock lock(page().mutex);
        page().next.wait(lock, [] { return page().next_asked; });
        page().next_asked = false;
    }
}

}  // namespace

int main() {
    static kavrin::web::PageClock clock;
    // ?simulate&virtual: the virtual unit and the run on virtual time.
    kavrin::web::set_virtual_time(kv_option_int("simulate") && kv_option_int("virtual"));
    kavrin::set_clock(&clock);
    kavrin::set_console_sink([](std::string_view text) { kv_console(text.data(), static_cast<int>(text.size())); });
    kavrin::web::install_event_pump();
    kavrin::web::on_page_event(kavrin::web::PageEvent::NextRun, [](const uint8_t*, size_t) {
        {
            std::lock_guard lock(page().mutex);
            page().next_asked = true;
        }
        page().next.notify_all();
    });
    kavrin::Thread statuses(forward_statuses);
    statuses.detach();
    kavrin::Thread worker(runs);
    worker.detach();
    kavrin::web::run_scheduler();
}
