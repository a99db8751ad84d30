/*
 * Draws the process's claim cookie once, while the program loads, and hands out the same four
 * values from then on.
 */
#include "communication/hid_cookie.h"

#include <random>

namespace kavrin {

BridgeCookie draw_cookie(const std::function<uint32_t()>& random) {
    BridgeCookie cookie{};
    // Only four zeros together are drawn again; 0, 0, 0, 7 is kept.
    do {
        for (auto& value : cookie) value = static_cast<uint8_t>(random() & 0xFF);
    } while (is_zero(cookie));
    return cookie;
}

const BridgeCookie& hid_cookie() {
    static const BridgeCookie cookie = [] {
        std::random_device source;
        // Draws uint32_t because the standard distribution does not take 8-bit types.
        std::uniform_int_distribution<uint32_t> byte(0, 255);
        return draw_cookie([&] { return byte(source); });
    }();
    return cookie;
}

namespace {
// Draw at load time, before any Hid object exists.
[[maybe_unused]] const BridgeCookie& drawn_at_load = hid_cookie();
}  // namespace

}  // namespace kavrin
