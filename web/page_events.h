#pragma once
// What the page's JavaScript hands to the module. JavaScript never calls
// into the module while it rests (the module may be parked in the middle of
// a wait); it queues an event and wakes the scheduler, whose event pump
// passes each event to the handler of its kind, outside any fiber.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kavrin::web {

enum class PageEvent : uint8_t {
    InputReport = 1,    // an input report of the device: report id, payload
    DeviceChanged = 2,  // the device came, went, opened or failed to open
    SimReport = 3,      // an output report the page sent to the virtual unit
    SimOpen = 4,        // the page opens the virtual unit's device
    SimClose = 5,       // the page closes it
    BoxClosed = 6,      // the user closed the final box
    PollTick = 7,       // the window's poll timer fired
    StartAgain = 8,     // "Try again" or "Upgrade another unit"
    BatchSwitch = 9,    // the batch mode switch: one byte, 1 on, 0 off
    ReportSent = 10,    // the browser has sent (or refused) an output report
};

// Handlers must not wait (they run outside any fiber); they may notify.
void on_page_event(PageEvent kind, std::function<void(const uint8_t* data, size_t size)> handler);

// Installs the pump in the scheduler.
void install_event_pump();

}  // namespace kavrin::web
