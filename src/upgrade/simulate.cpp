/*
 * Makes a virtual unit that matches the build's image, with an optional fault, and hands the
 * window two closures that drive it. simulate_unit puts the unit behind the USB link before it
 * returns, so the link is ready by the time either closure runs. Both closures act on the same
 * unit through a raw pointer.
 */
#include "upgrade/simulate.h"

#include <cstdlib>
#include <string>

#include "bootloader/link/msg.h"
#include "prog/prog.h"
#include "upgrade/default_task.h"
#include "sim/simulation_faults.h"
#include "sim/virtual_unit.h"
#include "util/console.h"

namespace kavrin_upgrade {

double simulate_plug_delay() {
    constexpr double DEFAULT_DELAY = 1.5;
    const char* value = std::getenv("KAVRIN_SIMULATE_PLUG_AFTER");
    if (!value || !*value) return DEFAULT_DELAY;
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    // strtod accepts a number followed by other text, so the whole value must have been used: "2s"
    // stops at the s and gives 1.5. The range is written as a negated test so that NaN, which
    // fails every comparison, is refused too.
    if (end == value || *end != '\0' || !(seconds >= 0 && seconds <= 600)) {
        kavrin::line(std::string("Simulation: KAVRIN_SIMULATE_PLUG_AFTER='") + value +
                     "' is not a number of seconds from 0 to 600; plugging in after 1.5 s.");
        return DEFAULT_DELAY;
    }
    return seconds;
}

std::unique_ptr<kavrin::sim::VirtualUnit> make_simulated_unit(const std::string& fault_name) {
    kavrin::sim::UnitConfig config;
    // The cast keeps eight bits, enough for models 5000 to 5255: 5012 gives 12.
    config.hardware_id = static_cast<uint8_t>(prog::hw - 5000);
    config.revision = static_cast<uint8_t>(prog::rev);
    const auto* fault = kavrin::sim::find_simulation_fault(fault_name);
    // A fault acts twice: on the configuration before the unit is built from it, and on the
    // finished unit below.
    if (fault) fault->configure(config);
    auto unit = std::make_unique<kavrin::sim::VirtualUnit>(config);
    unit->set_paced(true);  // real line and flash times, so the flow can be watched
    if (fault) {
        fault->arm(*unit);
        kavrin::line(kavrin::format("Simulation: fault %s: %s.", fault->name, fault->description));
    }
    return unit;
}

Simulation simulate_unit(double delay, const std::string& fault_name) {
    // Lives as long as the process: workers may use its bridge until the end.
    auto* unit = make_simulated_unit(fault_name).release();
    kavrin::sim::install_usb_in_link(*unit, msg::is_macos());
    Simulation simulation;
    const auto* fault = kavrin::sim::find_simulation_fault(fault_name);
    if (fault && !fault->plugged_in) {
        simulation.plug_in = [] { kavrin::line("Simulation: no virtual unit is plugged in."); };
    } else {
        simulation.plug_in = [unit, delay] {
            kavrin::line(kavrin::format("Simulation: the virtual unit is plugged in after %.1f s.", delay));
            unit->plug_after(delay);
        };
    }
    simulation.unplug_wait = [unit, wait = default_unplug_wait()] {
        constexpr double SWAP_DELAY = 1.0;
        kavrin::line(kavrin::format("Simulation: the unit is unplugged after %.1f s, and the next one is plugged "
                                    "in %.1f s later.",
                                    SWAP_DELAY, SWAP_DELAY));
        unit->unplug_after(SWAP_DELAY);
        // The next plug-in is asked for only after the wait has returned, so the wait can see the
        // unit gone.
        wait();
        unit->plug_after(SWAP_DELAY);
    };
    return simulation;
}

}  // namespace kavrin_upgrade
