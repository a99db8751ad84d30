#pragma once
// --simulate: the virtual unit stands in for hardware, plugged in a moment
// after the program starts waiting for it.
#include <memory>

namespace kavrin::sim {
class VirtualUnit;
}

namespace console {

class SimulatedUnit {
public:
    // A unit of the given model number and revision (those of the image to
    // be written, so that it fits). `serial`: the unit hangs on an FTDI
    // adapter (the direct serial port, plugged in at once since it is not
    // waited for) instead of the USB bridge.
    SimulatedUnit(bool serial, int model, int revision, double plug_delay = 1.0);
    // A unit for the image built into this program.
    explicit SimulatedUnit(bool serial);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

private:
    std::unique_ptr<kavrin::sim::VirtualUnit> unit_;
};

}  // namespace console
