#pragma once
// The real transports behind msg's default factories, kept apart from the
// rest of the link so that it builds and tests without them.
#include <functional>
#include <memory>
#include <string>

#include "communication/transport.h"

namespace msg {

// The USB bridge transport: Hid of usbhid_mac on macOS, of usbhid elsewhere.
std::unique_ptr<kavrin::Transport> make_usb_transport(bool macos);
// The direct serial port (finds and opens its port when made).
// `accept` chooses among the adapters (empty: the first); `named_port`, when
// given, is the port to open whatever its maker.
std::unique_ptr<kavrin::Transport> make_serial_transport(
    const std::function<bool(const std::string&)>& accept = nullptr, const std::string& named_port = {});

}  // namespace msg
