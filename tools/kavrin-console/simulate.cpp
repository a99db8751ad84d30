#include "simulate.h"

#include "bootloader/protocol/models.h"
#include "prog/prog.h"
#include "sim/simulation_faults.h"
#include "sim/unit_rack.h"
#include "util/console.h"
#include "util/virtual_clock.h"

#include <cstdlib>
#include <cstring>

namespace console {

using kavrin::sim::VirtualUnit;

namespace {

// A model the program knows, so the virtual unit is one that exists.
constexpr int FALLBACK_MODEL = 5047;

kavrin::sim::UnitConfig unit_config(int model, const SimulationSetup& setup) {
    kavrin::sim::UnitConfig config;
    if (!commands::known_model(model)) {
        kavrin::line(kavrin::format("Simulation: model %d is not in the model table; the virtual unit is a %d.",
                                    model, FALLBACK_MODEL));
        model = FALLBACK_MODEL;
    }
    config.hardware_id = static_cast<uint8_t>(model - 5000);
    config.revision = static_cast<uint8_t>(setup.revision);
    if (const auto* fault = kavrin::sim::find_simulation_fault(setup.fault)) fault->configure(config);
    return config;
}

}  // namespace

namespace {

bool virtual_time_asked() {
    const char* value = std::getenv("KAVRIN_VIRTUAL_TIME");
    return value && std::strcmp(value, "1") == 0;
}

std::unique_ptr<kavrin::VirtualClock> virtual_clock_if_asked() {
    return virtual_time_asked() ? std::make_unique<kavrin::VirtualClock>() : nullptr;
}

}  // namespace

bool known_simulation_fault(const std::string& name) { return kavrin::sim::known_simulation_fault(name); }

SimulatedUnit::SimulatedUnit(bool serial, int model, const SimulationSetup& setup, double plug_delay, int count)
    : clock_(virtual_clock_if_asked()),
      clock_guard_(clock_ ? std::make_unique<kavrin::ClockGuard>(*clock_) : nullptr),
      rack_(std::make_unique<kavrin::sim::UnitRack>(serial ? VirtualUnit::Connection::FtdiAdapter
                                                           : VirtualUnit::Connection::UsbBridge)) {
    const auto config = unit_config(model, setup);
    const auto* fault = kavrin::sim::find_simulation_fault(setup.fault);
    for (int i = 0; i < count; ++i) {
        VirtualUnit& unit = rack_->add(config);
        if (fault) fault->arm(unit);
    }
    if (fault) kavrin::line(kavrin::format("Simulation: fault %s: %s.", fault->name, fault->description));
    kavrin::sim::install_rack_in_link(*rack_);
    if (fault && !fault->plugged_in) {
        kavrin::line("Simulation: no virtual unit is plugged in.");
        return;
    }
    // The direct serial port does not wait for its adapter: it is plugged
    // in before the port is looked for.
    if (serial) plug_delay = 0;
    if (count == 1) {
        kavrin::line(kavrin::format("Simulation: a virtual unit is plugged in after %.1f s.", plug_delay));
    } else {
        kavrin::line(kavrin::format("Simulation: %d virtual units are plugged in after %.1f s.", count, plug_delay));
    }
    if (plug_delay <= 0) {
        rack_->plug_all();
    } else {
        rack_->plug_all_after(plug_delay);
    }
}

SimulatedUnit::SimulatedUnit(const SimulationSetup& setup, bool serial, int count)
    : SimulatedUnit(serial, prog::hw, setup, 1.0, count) {}

SimulatedUnit::~SimulatedUnit() {
    // A bridge still claimed at the end would refuse every other program
    // until it is unplugged: the virtual bridges tell, as a real one cannot.
    for (size_t i = 0; i < rack_->size(); ++i) {
        VirtualUnit& unit = rack_->unit(i);
        if (unit.connection() == VirtualUnit::Connection::UsbBridge && unit.bridge().holder())
            kavrin::line("Simulation: the bridge of " + rack_->id(i) + " is still claimed.");
    }
    kavrin::sim::uninstall_from_link();
    // The link's transport may still point at a unit's bridge; it was
    // closed by the run, and the bridges' faces outlive the units.
    rack_.reset();
    clock_guard_.reset();
    clock_.reset();
}

}  // namespace console
