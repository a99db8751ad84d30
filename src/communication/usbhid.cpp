#include "communication/usbhid.h"

#ifdef _WIN32
#include "communication/win32/hid_win32.h"
#else
#include "communication/hidapi/hidapi_layers.h"
#endif

namespace usbhid {

std::shared_ptr<kavrin::HidDeviceLayer> default_layer() {
#ifdef _WIN32
    return kavrin::win32_hid_device_layer();
#else
    return kavrin::hidapi_device_layer();
#endif
}

Hid::Hid(std::shared_ptr<kavrin::HidDeviceLayer> layer)
    : Link(std::move(layer), kavrin::hidbridge::Flavour::device_layer) {}

}  // namespace usbhid
