#pragma once
// --simulate: the virtual unit stands in for hardware, plugged in a moment
// after the window opens, so the whole flow can be watched on a desktop.
#include <functional>

namespace kavrin_upgrade {

// The plug-in delay: 1.5 s, or the seconds in KAVRIN_SIMULATE_PLUG_AFTER
// (0 to 600; a driver that wants to look at the waiting window first asks
// for longer). Anything else there is ignored with a console line.
double simulate_plug_delay();

// Points the link's USB transport at a virtual unit (unplugged for now) and
// returns what the window runs once it shows: a timer that plugs the unit
// in after `delay` seconds.
std::function<void()> simulate_unit(double delay = simulate_plug_delay());

}  // namespace kavrin_upgrade
