#include "simulate.h"

#include "bootloader/models.h"
#include "prog/prog.h"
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

kavrin::sim::UnitConfig unit_config(int model, int revision) {
    kavrin::sim::UnitConfig config;
    if (!commands::known_model(model)) {
        kavrin::line(kavrin::format("Simulation: model %d is not in the model table; the virtual unit is a %d.",
                                    model, FALLBACK_MODEL));
        model = FALLBACK_MODEL;
        revision = config.revision;
    }
    config.hardware_id = static_cast<uint8_t>(model - 5000);
    config.revision = static_cast<uint8_t>(revision);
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

SimulatedUnit::SimulatedUnit(bool serial, int model, int revision, double plug_delay, int count)
    : clock_(virtual_clock_if_asked()),
      clock_guard_(clock_ ? std::make_unique<kavrin::ClockGuard>(*clock_) : nullptr),
      rack_(std::make_unique<kavrin::sim::UnitRack>(serial ? VirtualUnit::Connection::FtdiAdapter
                                                           : VirtualUnit::Connection::UsbBridge)) {
    const auto config = unit_config(model, revision);
    for (int i = 0; i < count; ++i) rack_->add(config);
    // The direct serial port does not wait for its adapter: it is plugged
    // in before the port is looked for.
    if (serial) plug_delay = 0;
    if (count == 1) {
        kavrin::line(kavrin::format("Simulation: a virtual unit is plugged in after %.1f s.", plug_delay));
    } else {
        kavrin::line(kavrin::format("Simulation: %d virtual units are plugged in after %.1f s.", count, plug_delay));
    }
    kavrin::sim::install_rack_in_link(*rack_);
    if (plug_delay <= 0) {
        rack_->plug_all();
    } else {
        rack_->plug_all_after(plug_delay);
    }
}

SimulatedUnit::SimulatedUnit(bool serial, int count) : SimulatedUnit(serial, prog::hw, prog::rev, 1.0, count) {}

SimulatedUnit::~SimulatedUnit() {
    kavrin::sim::uninstall_from_link();
    // The link's transport may still point at a unit's bridge; it was
    // closed by the run, and the bridges' faces outlive the units.
    rack_.reset();
    clock_guard_.reset();
    clock_.reset();
}

}  // namespace console
