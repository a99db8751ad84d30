#pragma once
// The faults a simulated run can be given by name (--sim-fault F), the same
// for the console program and the window: each strikes at a named moment, so
// that every outcome of a run can be seen without hardware.
#include <string>
#include <vector>

#include "sim/virtual_unit.h"

namespace kavrin::sim {

struct SimulationFault {
    const char* name;
    const char* description;
    // What the unit is made of (a bootloader of another version, say).
    void (*configure)(UnitConfig&);
    // What the unit does once it is made.
    void (*arm)(VirtualUnit&);
    // False: no unit is ever plugged in.
    bool plugged_in;
};

// The fault called `name`, or nullptr for a name that is no fault.
const SimulationFault* find_simulation_fault(const std::string& name);
bool known_simulation_fault(const std::string& name);
// Every fault's name, in the order the help lists them.
std::vector<std::string> simulation_fault_names();
// The refusal of a name that is no fault.
std::string unknown_simulation_fault(const std::string& name);

}  // namespace kavrin::sim
