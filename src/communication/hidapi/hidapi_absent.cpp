/*
 * Provides a HidApi that acts as if no device were attached: init succeeds, so callers go on to an
 * open that finds nothing.
 */
#include "communication/hidapi/hidapi_absent.h"

namespace kavrin {
namespace {

// enumerate is not overridden, so it gives nullopt, which means listing is not possible rather
// than an empty list.
class AbsentHidapi final : public HidApi {
public:
    explicit AbsentHidapi(std::string why) : why_(std::move(why)) {}
    int init() override { return 0; }
    int exit() override { return 0; }
    HidApiDevice* open(uint16_t, uint16_t) override { return nullptr; }
    int read_timeout(HidApiDevice*, uint8_t*, size_t, int) override { return -1; }
    int write(HidApiDevice*, const uint8_t*, size_t) override { return -1; }
    void close(HidApiDevice*) override {}
    // Ignores the handle, so the reason is also told after a failed open, when there is none.
    std::string error(HidApiDevice*) override { return why_; }

private:
    std::string why_;
};

}  // namespace

std::shared_ptr<HidApi> absent_hidapi(std::string why) { return std::make_shared<AbsentHidapi>(std::move(why)); }

}  // namespace kavrin
