#include "upgrade/simulate.h"

#include "bootloader/msg.h"
#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/console.h"

namespace kavrin_upgrade {

std::function<void(QWidget& root)> simulate_unit(int delay_ms) {
    kavrin::sim::UnitConfig config;
    config.hardware_id = static_cast<uint8_t>(prog::hw - 5000);
    config.revision = static_cast<uint8_t>(prog::rev);
    // Lives as long as the process: workers may use its bridge until the end.
    auto* unit = new kavrin::sim::VirtualUnit(config);
    unit->set_paced(true);  // real line and flash times, so the flow can be watched
    kavrin::sim::install_usb_in_link(*unit, msg::is_macos());
    return [unit, delay_ms](QWidget&) {
        kavrin::line(kavrin::format("Simulation: the virtual unit is plugged in after %.1f s.", delay_ms / 1000.0));
        unit->plug_after(delay_ms / 1000.0);
    };
}

}  // namespace kavrin_upgrade
