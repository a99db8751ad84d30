#pragma once
// --simulate: the virtual unit stands in for hardware, plugged in a moment
// after the window opens, so the whole flow can be watched on a desktop.
#include <QWidget>
#include <functional>

namespace kavrin_upgrade {

// Points the link's USB transport at a virtual unit (unplugged for now) and
// returns what start_gui runs once the window shows: a timer that plugs the
// unit in after `delay_ms`.
std::function<void(QWidget& root)> simulate_unit(int delay_ms = 1500);

}  // namespace kavrin_upgrade
