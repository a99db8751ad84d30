// Windows has no hidapi: the bridge is reached through the Win32 HID API
// (hid_win32.h). The hidapi calls answer as hidapi would with no device
// present, so the hidapi variant of the bridge finds nothing here.
#include "communication/hidapi_layers.h"

namespace kavrin {
namespace {

class NoHidapi final : public HidApi {
public:
    int init() override { return 0; }
    int exit() override { return 0; }
    HidApiDevice* open(uint16_t, uint16_t) override { return nullptr; }
    int read_timeout(HidApiDevice*, uint8_t*, size_t, int) override { return -1; }
    int write(HidApiDevice*, const uint8_t*, size_t) override { return -1; }
    void close(HidApiDevice*) override {}
    std::string error(HidApiDevice*) override { return "hidapi is not used on Windows"; }
};

}  // namespace

std::shared_ptr<HidApi> hidapi_api() {
    static auto api = std::make_shared<NoHidapi>();
    return api;
}

}  // namespace kavrin
