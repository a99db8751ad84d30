#pragma once
// The USB bridge transport over a HID device layer (the variant used on every
// system but macOS): the bridge link in the device layer's flavour, each
// payload handed over as one raw output report of 65 values.
#include <memory>

#include "communication/bridge_link.h"

namespace usbhid {

// The real layer: the Win32 HID API on Windows, hidapi elsewhere (WebHID in
// the web page).
std::shared_ptr<kavrin::HidDeviceLayer> default_layer();

class Hid final : public kavrin::hidbridge::Link {
public:
    explicit Hid(std::shared_ptr<kavrin::HidDeviceLayer> layer = default_layer());
};

}  // namespace usbhid
