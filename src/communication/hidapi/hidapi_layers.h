#pragma once
// The real hidapi (hidraw back end): its plain calls, and the HID device
// layer the hidapi backend (hidapi_device.h) makes of them. hid_init runs
// once per process before first use, hid_exit at process exit.
#include <memory>

#include "communication/hid_layer.h"

namespace kavrin {

// Process-wide instances.
std::shared_ptr<HidDeviceLayer> hidapi_device_layer();
std::shared_ptr<HidApi> hidapi_api();

}  // namespace kavrin
