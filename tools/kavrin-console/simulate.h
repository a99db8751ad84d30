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
    // `serial`: the unit hangs on an FTDI adapter (the direct serial port,
    // plugged in at once since it is not waited for) instead of the USB
    // bridge.
    explicit SimulatedUnit(bool serial, double plug_delay = 1.0);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

private:
    std::unique_ptr<kavrin::sim::VirtualUnit> unit_;
};

}  // namespace console
