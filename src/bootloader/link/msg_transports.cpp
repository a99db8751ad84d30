/*
 * Builds the concrete transports as owning pointers to the shared interface: a flag picks the USB
 * variant, while the serial one gets the system's port layer plus the caller's filter and named
 * port.
 */
#include "bootloader/link/msg_transports.h"

#include "communication/rs232.h"
#include "communication/usbhid.h"
#include "communication/usbhid_mac.h"

namespace msg {

std::unique_ptr<kavrin::Transport> make_usb_transport(bool macos) {
    if (macos) return std::make_unique<usbhid_mac::Hid>();
    return std::make_unique<usbhid::Hid>();
}

std::unique_ptr<kavrin::Transport> make_serial_transport(const std::function<bool(const std::string&)>& accept,
                                                         const std::string& named_port) {
    return std::make_unique<rs232::Rs232>(rs232::system_serial_layer(), accept, named_port);
}

}  // namespace msg
