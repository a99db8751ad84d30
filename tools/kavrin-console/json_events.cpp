/*
 * Turns one unit's run into JSON lines on standard output and moves the human-readable console
 * text to standard error. Each JsonEvents method builds an ordered object, passes it through
 * dumped() and hands the text to json_line(), whose mutex keeps lines from different workers
 * apart. The unit's id is kept once found: phase and progress events look for it on the link,
 * while the closing events fall back on the run's own record. The wants_ functions scan the raw
 * arguments, so output can be routed before any parsing.
 */
#include "json_events.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bootloader/link/msg.h"
#include "util/console.h"
#include "util/output_closed.h"

namespace console {

namespace {
std::mutex stdout_mutex;

// The unit's id; an event of a run that holds no unit yet (waiting for one,
// or none found) has no "unit" member rather than a null one.
void put_unit(nlohmann::ordered_json& j, const std::string& unit) {
    if (!unit.empty()) j["unit"] = unit;
}

std::string dumped(const nlohmann::ordered_json& j) {
    // With the replace handler, bytes that are not valid UTF-8, say in a path or an error text,
    // become U+FFFD; the default handler would throw and lose the event.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void console_to_stderr(bool to_stderr) {
    if (!to_stderr) {
        kavrin::set_console_sink(nullptr);
        return;
    }
    kavrin::set_console_sink([](std::string_view text) {
        // Cleared so that an errno left by an earlier call is not taken for the cause of this
        // write's failure.
        errno = 0;
        const bool written = std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
        if (std::fflush(stderr) != 0 || !written) kavrin::note_write_failure(stderr);
    });
}

bool wants_json(const Args& args) {
    for (const auto& a : args)
        if (a == "--json") return true;
    return false;
}

bool wants_quiet(const Args& args) {
    // Only the first argument is looked at for the command, so "-q program" gives false and
    // "program -q" true.
    if (args.empty() || (args.front() != "program" && args.front() != "eeprom")) return false;
    for (const auto& a : args)
        if (a == "-q" || a == "--quiet") return true;
    return false;
}

void json_line(const std::string& text) {
    // Held over the text, its newline and the flush; otherwise another worker's line could land
    // between them.
    std::lock_guard lock(stdout_mutex);
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                         std::fputc('\n', stdout) != EOF;
    if (std::fflush(stdout) != 0 || !written) kavrin::note_write_failure(stdout);
}

std::string JsonEvents::unit() {
    // Asked again at each event until a device is held; from then on the id stays, even if the
    // link lets go of the device.
    if (unit_.empty()) {
        if (auto held = msg::link_device()) unit_ = commands::device_id(*held);
    }
    return unit_;
}

void JsonEvents::phase(run_events::Phase phase) {
    nlohmann::ordered_json j;
    j["event"] = "phase";
    put_unit(j, unit());
    j["phase"] = run_events::phase_name(phase);
    json_line(dumped(j));
}

void JsonEvents::progress(run_events::Phase phase, size_t done, size_t total) {
    nlohmann::ordered_json j;
    j["event"] = "progress";
    put_unit(j, unit());
    j["phase"] = run_events::phase_name(phase);
    j["done"] = done;
    j["total"] = total;
    json_line(dumped(j));
}

void JsonEvents::record_lost(const commands::UnitRun& run, const std::string& path, const std::string& error) {
    if (unit_.empty()) unit_ = run.device;
    nlohmann::ordered_json j;
    j["event"] = "record_lost";
    put_unit(j, unit_);
    j["record"] = path;
    j["error"] = error;
    json_line(dumped(j));
}

void JsonEvents::result(const commands::UnitRun& run, int exit_status, const std::string& error) {
    if (unit_.empty()) unit_ = run.device;
    nlohmann::ordered_json j;
    j["event"] = "result";
    put_unit(j, unit_);
    j["result"] = commands::result_name(run);
    j["started"] = run.started ? nlohmann::ordered_json(*run.started) : nlohmann::ordered_json(nullptr);
    j["failure_stage"] = run.success ? nlohmann::ordered_json(nullptr)
                                     : nlohmann::ordered_json(run_events::phase_name(run.stage));
    j["exit_status"] = exit_status;
    // Rounded to hundredths by way of a whole number: 12.346 becomes 1235.1, is cut to 1235 and
    // gives 12.35.
    j["seconds"] = static_cast<double>(static_cast<long long>(run.seconds * 100 + 0.5)) / 100;
    j["run"] = run.run_kind ? nlohmann::ordered_json(*run.run_kind) : nlohmann::ordered_json(nullptr);
    j["blocks_written"] = run.blocks_written;
    if (!error.empty()) j["error"] = error;
    json_line(dumped(j));
}

}  // namespace console
