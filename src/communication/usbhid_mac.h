#pragma once
// The USB bridge transport over hidapi (the variant used on macOS): the
// bridge link in hidapi's flavour over the hidapi backend. Each payload goes
// to hid_write as it stands; a reader thread reads 64-byte reports with a
// 500 ms time-out.
#include <memory>

#include "communication/bridge_link.h"

namespace usbhid_mac {

// The real hidapi (hid_init once per process, hid_exit at process exit).
std::shared_ptr<kavrin::HidApi> default_api();

class Hid final : public kavrin::hidbridge::Link {
public:
    explicit Hid(std::shared_ptr<kavrin::HidApi> api = default_api());
};

}  // namespace usbhid_mac
