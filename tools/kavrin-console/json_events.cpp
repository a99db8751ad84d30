#include "json_events.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bootloader/msg.h"
#include "util/console.h"

namespace console {

namespace {
std::mutex stdout_mutex;

nlohmann::ordered_json unit_field(const std::string& unit) {
    return unit.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(unit);
}

std::string dumped(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void console_to_stderr(bool to_stderr) {
    if (!to_stderr) {
        kavrin::set_console_sink(nullptr);
        return;
    }
    kavrin::set_console_sink([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
}

bool wants_json(const Args& args) {
    for (const auto& a : args)
        if (a == "--json") return true;
    return false;
}

void json_line(const std::string& text) {
    std::lock_guard lock(stdout_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string JsonEvents::unit() {
    if (unit_.empty()) {
        if (auto held = msg::link_device()) unit_ = commands::device_id(*held);
    }
    return unit_;
}

void JsonEvents::phase(run_events::Phase phase) {
    nlohmann::ordered_json j;
    j["event"] = "phase";
    j["unit"] = unit_field(unit());
    j["phase"] = run_events::phase_name(phase);
    json_line(dumped(j));
}

void JsonEvents::progress(run_events::Phase phase, size_t done, size_t total) {
    nlohmann::ordered_json j;
    j["event"] = "progress";
    j["unit"] = unit_field(unit());
    j["phase"] = run_events::phase_name(phase);
    j["done"] = done;
    j["total"] = total;
    json_line(dumped(j));
}

void JsonEvents::result(const commands::UnitRun& run, int exit_status) {
    if (unit_.empty()) unit_ = run.device;
    nlohmann::ordered_json j;
    j["event"] = "result";
    j["unit"] = unit_field(unit_);
    j["result"] = run.success ? "success" : run.interrupted ? "interrupted" : "failure";
    j["failure_stage"] = run.success ? nlohmann::ordered_json(nullptr)
                                     : nlohmann::ordered_json(run_events::phase_name(run.stage));
    j["exit_status"] = exit_status;
    j["seconds"] = static_cast<double>(static_cast<long long>(run.seconds * 100 + 0.5)) / 100;
    json_line(dumped(j));
}

}  // namespace console
