#pragma once
// The BridgeCookie: four random values with which this process claims the
// USB bridge. Drawn once per process; every Hid object claims with it, so a
// transport made again later still owns a claim made by an earlier one.
#include <array>
#include <cstdint>
#include <functional>

namespace kavrin {

using BridgeCookie = std::array<uint8_t, 4>;

// The process's cookie (drawn from std::random_device on first use, which
// happens while the program loads).
const BridgeCookie& hid_cookie();

// Draws four values 0..255 from `random`. Four zeros are drawn again: the
// bridge's "no echo yet" value is four zeros, so such a cookie would make a
// claim look successful without any answer from the bridge.
BridgeCookie draw_cookie(const std::function<uint32_t()>& random);

// True when all four values are zero (the value that means "no echo").
inline bool is_zero(const BridgeCookie& c) { return c == BridgeCookie{}; }

}  // namespace kavrin
