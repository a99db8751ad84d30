#include "communication/usbhid_mac.h"

#include "communication/hidapi/hidapi_device.h"
#include "communication/hidapi/hidapi_layers.h"

namespace usbhid_mac {

std::shared_ptr<kavrin::HidApi> default_api() { return kavrin::hidapi_api(); }

namespace {
// hidapi hands back the payload itself, as read.
constexpr kavrin::HidapiReading READING{500, false};
}  // namespace

Hid::Hid(std::shared_ptr<kavrin::HidApi> api)
    : Link(api ? kavrin::hidapi_layer(std::move(api), READING) : nullptr, kavrin::hidbridge::Flavour::hidapi) {}

}  // namespace usbhid_mac
