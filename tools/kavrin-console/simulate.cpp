#include "simulate.h"

#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/console.h"

namespace console {

using kavrin::sim::VirtualUnit;

namespace {

kavrin::sim::UnitConfig unit_config(int model, int revision) {
    kavrin::sim::UnitConfig config;
    config.hardware_id = static_cast<uint8_t>(model - 5000);
    config.revision = static_cast<uint8_t>(revision);
    return config;
}

}  // namespace

SimulatedUnit::SimulatedUnit(bool serial, int model, int revision, double plug_delay)
    : unit_(std::make_unique<VirtualUnit>(
          unit_config(model, revision),
          serial ? VirtualUnit::Connection::FtdiAdapter : VirtualUnit::Connection::UsbBridge)) {
    // The direct serial port does not wait for its adapter: it is plugged
    // in before the port is looked for.
    if (serial) plug_delay = 0;
    kavrin::line(kavrin::format("Simulation: a virtual unit is plugged in after %.1f s.", plug_delay));
    if (serial) {
        kavrin::sim::install_serial_in_link(*unit_);
    } else {
        kavrin::sim::install_usb_in_link(*unit_);
    }
    if (serial) {
        unit_->plug();
    } else {
        unit_->plug_after(plug_delay);
    }
}

SimulatedUnit::SimulatedUnit(bool serial) : SimulatedUnit(serial, prog::hw, prog::rev) {}

SimulatedUnit::~SimulatedUnit() {
    kavrin::sim::uninstall_from_link();
    // The link's transport may still point at the unit's bridge; it was
    // closed by the run, and the bridge's faces outlive the unit.
    unit_.reset();
}

}  // namespace console
