#pragma once
// `?simulate`: the strict virtual unit runs inside the module, and the page
// reaches it through a HID-device-like object of its own (open, sendReport,
// input report events, close; connect and disconnect events), the same way
// it reaches a real unit through WebHID.
#include <string>

#include "sim/virtual_unit.h"

namespace kavrin::web {

struct SimOptions {
    int model = 0;        // the virtual unit's model; 0: the image's
    std::string unplug;   // "erase", "write", "verify" or "start": the cable comes out then
    bool refuse_writes = false;  // the bootloader refuses every write
    bool refuse_start = false;   // the bootloader refuses every start command (the unit stays in it)
    bool refuse_open = false;    // the device cannot be opened (held by another program, no udev rule)
    double plug_delay = 1.0;
    std::string world;    // the unit's kinder readings (sim/leniency.h names); empty: strict
    double send_lag = 0;  // seconds a slow browser takes to hand each report to the unit
};

// Makes the virtual unit (plugged in after `plug_delay` seconds) and the
// fiber that carries the page's device calls to it. Call from a fiber.
void start_virtual_unit(const SimOptions& options);

// The virtual unit, once start_virtual_unit made it.
sim::VirtualUnit& virtual_unit();

}  // namespace kavrin::web
