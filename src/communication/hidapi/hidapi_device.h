#pragma once
// The hidapi backend of the HID device layer, over any set of hidapi calls:
// the real hidapi, the fake one of the tests, the virtual bridge's hidapi
// face. Each open device has a reader thread of its own that turns
// hid_read_timeout into calls of the raw-data handler.
#include <memory>

#include "communication/hid_layer.h"

namespace kavrin {

struct HidapiReading {
    int poll_ms;     // each hid_read_timeout waits at most this long
    bool zero_fill;  // reports handed on as 65 values (id 0, what was read,
                     // zeros); else id 0 and only what was read
};

std::shared_ptr<HidDeviceLayer> hidapi_layer(std::shared_ptr<HidApi> api, HidapiReading reading);

}  // namespace kavrin
