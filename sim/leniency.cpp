#include "sim/leniency.h"

#include <cstdio>
#include <cstdlib>

namespace kavrin::sim {
namespace {

bool* field(Leniency& l, std::string_view name) {
    if (name == "unlock_anywhere") return &l.unlock_anywhere;
    if (name == "instant_restart") return &l.instant_restart;
    if (name == "unbounded_receiver") return &l.unbounded_receiver;
    if (name == "transmitter_waits") return &l.transmitter_waits;
    if (name == "rate_change_in_order") return &l.rate_change_in_order;
    if (name == "repeating_announcement") return &l.repeating_announcement;
    if (name == "typical_flash_times") return &l.typical_flash_times;
    if (name == "receiver_continues_after_overrun") return &l.receiver_continues_after_overrun;
    if (name == "no_latency_timer") return &l.no_latency_timer;
    if (name == "unbounded_hid_input_buffer") return &l.unbounded_hid_input_buffer;
    return nullptr;
}

}  // namespace

const std::vector<std::string_view>& Leniency::names() {
    static const std::vector<std::string_view> all{
        "unlock_anywhere",        "instant_restart",     "unbounded_receiver",
        "transmitter_waits",      "rate_change_in_order", "repeating_announcement",
        "typical_flash_times",    "receiver_continues_after_overrun", "no_latency_timer",
        "unbounded_hid_input_buffer"};
    return all;
}

bool Leniency::switch_on(std::string_view name) {
    bool* f = field(*this, name);
    if (!f) return false;
    *f = true;
    return true;
}

Leniency Leniency::all() {
    Leniency l;
    for (auto name : names()) l.switch_on(name);
    return l;
}

std::string Leniency::describe() const {
    std::string text;
    Leniency copy = *this;
    for (auto name : names()) {
        if (!*field(copy, name)) continue;
        if (!text.empty()) text += ",";
        text += name;
    }
    return text.empty() ? "strict" : text;
}

std::optional<Leniency> Leniency::parse(std::string_view list, std::string* unknown) {
    Leniency l;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (name.empty() || name == "strict") continue;
        if (!l.switch_on(name)) {
            if (unknown) *unknown = std::string(name);
            return std::nullopt;
        }
    }
    return l;
}

Leniency Leniency::from_environment() {
    const char* env = std::getenv("KAVRIN_WORLD");
    if (!env) return {};
    std::string unknown;
    auto parsed = parse(env, &unknown);
    if (parsed) return *parsed;
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(stderr, "virtual unit: KAVRIN_WORLD names no switch \"%s\"; the strict world is used\n",
                     unknown.c_str());
    }
    return {};
}

}  // namespace kavrin::sim
