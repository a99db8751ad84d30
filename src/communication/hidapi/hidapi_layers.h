#pragma once
// The real layers under the two USB bridge transports, both on hidapi
// (hidraw back end): a HID device layer for `usbhid` and the plain hidapi
// calls for `usbhid_mac`. hid_init runs once per process before first use,
// hid_exit at process exit.
#include <memory>

#include "communication/hid_layer.h"

namespace kavrin {

// Process-wide instances.
std::shared_ptr<HidDeviceLayer> hidapi_device_layer();
std::shared_ptr<HidApi> hidapi_api();

}  // namespace kavrin
