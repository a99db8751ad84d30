#include "upgrade/simulate.h"

#include <cstdlib>
#include <string>

#include "bootloader/link/msg.h"
#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/console.h"

namespace kavrin_upgrade {

double simulate_plug_delay() {
    constexpr double DEFAULT_DELAY = 1.5;
    const char* value = std::getenv("KAVRIN_SIMULATE_PLUG_AFTER");
    if (!value || !*value) return DEFAULT_DELAY;
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(seconds >= 0 && seconds <= 600)) {
        kavrin::line(std::string("Simulation: KAVRIN_SIMULATE_PLUG_AFTER='") + value +
                     "' is not a number of seconds from 0 to 600; plugging in after 1.5 s.");
        return DEFAULT_DELAY;
    }
    return seconds;
}

std::function<void()> simulate_unit(double delay) {
    kavrin::sim::UnitConfig config;
    config.hardware_id = static_cast<uint8_t>(prog::hw - 5000);
    config.revision = static_cast<uint8_t>(prog::rev);
    // Lives as long as the process: workers may use its bridge until the end.
    auto* unit = new kavrin::sim::VirtualUnit(config);
    unit->set_paced(true);  // real line and flash times, so the flow can be watched
    kavrin::sim::install_usb_in_link(*unit, msg::is_macos());
    return [unit, delay] {
        kavrin::line(kavrin::format("Simulation: the virtual unit is plugged in after %.1f s.", delay));
        unit->plug_after(delay);
    };
}

}  // namespace kavrin_upgrade
