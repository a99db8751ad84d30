#pragma once
// --simulate: the virtual unit stands in for hardware, plugged in a moment
// after the window opens, so the whole flow can be watched on a desktop.
#include <functional>
#include <memory>
#include <string>

#include "sim/virtual_unit.h"
#include "upgrade/threaded_task.h"

namespace kavrin_upgrade {

// The plug-in delay: 1.5 s, or the seconds in KAVRIN_SIMULATE_PLUG_AFTER
// (0 to 600; a driver that wants to look at the waiting window first asks
// for longer). Anything else there is ignored with a console line.
double simulate_plug_delay();

// The virtual unit of the build's image: its model and revision, with the
// fault called `fault` (--sim-fault, sim/simulation_faults.h; "" for none),
// at real line and flash times. Not plugged in.
std::unique_ptr<kavrin::sim::VirtualUnit> make_simulated_unit(const std::string& fault = "");

struct Simulation {
    // What the window runs once it shows: a timer that plugs the unit in
    // (nothing for a unit that never comes, "no-unit").
    std::function<void()> plug_in;
    // Batch mode: the user takes the programmed unit out a moment after
    // the box, and plugs "the next one" in a moment after that.
    UnplugWait unplug_wait;
};

// Points the link's USB transport at a virtual unit made by
// make_simulated_unit(fault), plugged in `delay` seconds after the window
// shows.
Simulation simulate_unit(double delay = simulate_plug_delay(), const std::string& fault = "");

}  // namespace kavrin_upgrade
