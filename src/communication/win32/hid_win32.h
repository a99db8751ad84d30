#pragma once
// The HID device layer on Windows, over the Win32 HID API: devices are
// listed through SetupAPI and matched by HidD_GetAttributes; an opened
// device reads its input reports on a thread of its own and hands each one,
// report id first, to the raw-data handler.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "communication/hid_layer.h"

namespace kavrin {

class Win32HidDriver;  // hid_win32_driver.h

// One HID device as the system lists it: its device interface path (the
// device's identity for --device and the registry), its ids and strings
// ("" where the device gives none).
struct Win32HidListing {
    std::wstring path;
    int vendor_id = 0;
    int product_id = 0;
    std::string serial;
    std::string product;
    std::string vendor;
};
using Win32HidLister = std::function<std::vector<Win32HidListing>(int vendor_id, int product_id)>;

// The HID devices present with these ids (SetupAPI, HidD_GetAttributes and
// the device's strings, HidD_GetSerialNumberString among them).
std::vector<Win32HidListing> win32_hid_listing(int vendor_id, int product_id);

// The process's layer (shared; it holds no state of its own).
std::shared_ptr<HidDeviceLayer> win32_hid_device_layer();
// A layer over another listing (tests feed it devices of their own), and
// over another driver as well (a test's own device behind the listed path).
std::shared_ptr<HidDeviceLayer> win32_hid_device_layer(Win32HidLister list);
std::shared_ptr<HidDeviceLayer> win32_hid_device_layer(Win32HidLister list, std::shared_ptr<Win32HidDriver> driver);

// The device at a device interface path, not yet opened, as the layer's
// listing makes it (for tests and diagnostics).
std::shared_ptr<HidDevice> win32_hid_device(const std::wstring& path);

}  // namespace kavrin
