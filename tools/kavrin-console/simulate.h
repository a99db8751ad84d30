#pragma once
// --simulate [N]: virtual units stand in for hardware, plugged in a moment
// after the program starts waiting for them.
#include <memory>
#include <string>
#include <vector>

namespace kavrin {
class VirtualClock;
class ClockGuard;
}
namespace kavrin::sim {
class UnitRack;
}

namespace console {

// What the virtual units are made of beyond the image's model: a hardware
// revision of their own, and a fault at a named moment, so that every
// outcome of a run (and its exit status) can be seen without hardware.
struct SimulationSetup {
    // The units' hardware revision (a unit's own, whatever the image says).
    int revision = 1;
    // The name of a fault (sim/simulation_faults.h), or "" for none.
    std::string fault;
};

// True when `name` is a fault --sim-fault knows (see UNIT_OPTIONS_HELP).
bool known_simulation_fault(const std::string& name);

class SimulatedUnit {
public:
    // `count` units of the given model number (that of the image to be
    // written) when the model table knows the model, else of model 5047, so
    // that the image check refuses what it would refuse on a real unit; of
    // the setup's revision and with its fault. `serial`: the units hang on FTDI adapters
    // (the direct serial port, plugged in at once since it is not waited
    // for) instead of USB bridges. Each unit has a serial number of its own.
    SimulatedUnit(bool serial, int model, const SimulationSetup& setup, double plug_delay = 1.0, int count = 1);
    SimulatedUnit(bool serial, int model, int revision, double plug_delay = 1.0, int count = 1)
        : SimulatedUnit(serial, model, SimulationSetup{revision, {}}, plug_delay, count) {}
    // With KAVRIN_VIRTUAL_TIME=1 in the environment (the tests), the units
    // and the program run on the virtual clock: the same lines, no real
    // time spent waiting.
    // Units of the model of the image built into this program.
    explicit SimulatedUnit(bool serial, int count = 1) : SimulatedUnit(SimulationSetup{}, serial, count) {}
    SimulatedUnit(const SimulationSetup& setup, bool serial, int count);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    kavrin::sim::UnitRack& rack() { return *rack_; }

private:
    std::unique_ptr<kavrin::VirtualClock> clock_;
    std::unique_ptr<kavrin::ClockGuard> clock_guard_;
    std::unique_ptr<kavrin::sim::UnitRack> rack_;
};

}  // namespace console
