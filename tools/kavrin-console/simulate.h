#pragma once
// --simulate [N]: virtual units stand in for hardware, plugged in a moment
// after the program starts waiting for them.
#include <memory>
#include <string>
#include <vector>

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
    // Units for the image built into this program.
    explicit SimulatedUnit(bool serial, int count = 1);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    kavrin::sim::UnitRack& rack() { return *rack_; }

private:
    std::unique_ptr<kavrin::sim::UnitRack> rack_;
};

}  // namespace console
