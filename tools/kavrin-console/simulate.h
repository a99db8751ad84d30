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

class SimulatedUnit {
public:
    // `count` units of the given model number and revision (those of the
    // image to be written, so that it fits) when the model table knows the
    // model, else of model 5047, so that the image check refuses what it
    // would refuse on a real unit. `serial`: the units hang on FTDI adapters
    // (the direct serial port, plugged in at once since it is not waited
    // for) instead of USB bridges. Each unit has a serial number of its own.
    SimulatedUnit(bool serial, int model, int revision, double plug_delay = 1.0, int count = 1);
    // With KAVRIN_VIRTUAL_TIME=1 in the environment (the tests), the units
    // and the program run on the virtual clock: the same lines, no real
    // time spent waiting.
    // Units for the image built into this program.
    explicit SimulatedUnit(bool serial, int count = 1);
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
