// Windows has no hidapi: the bridge is reached through the Win32 HID API
// (win32/hid_win32.h).
#include "communication/hidapi/hidapi_absent.h"
#include "communication/hidapi/hidapi_layers.h"

namespace kavrin {

std::shared_ptr<HidApi> hidapi_api() {
    static auto api = absent_hidapi("hidapi is not used on Windows");
    return api;
}

}  // namespace kavrin
