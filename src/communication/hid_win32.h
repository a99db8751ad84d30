#pragma once
// The HID device layer on Windows, over the Win32 HID API: devices are
// listed through SetupAPI and matched by HidD_GetAttributes; an opened
// device reads its input reports on a thread of its own and hands each one,
// report id first, to the raw-data handler.
#include <memory>
#include <string>

#include "communication/hid_layer.h"

namespace kavrin {

// The process's layer (shared; it holds no state of its own).
std::shared_ptr<HidDeviceLayer> win32_hid_device_layer();

// The device at a device interface path, not yet opened, as the layer's
// listing makes it (for tests and diagnostics).
std::shared_ptr<HidDevice> win32_hid_device(const std::wstring& path);

}  // namespace kavrin
