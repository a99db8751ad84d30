#include "sim/uart.h"

#include <cmath>

namespace kavrin::sim {

std::optional<uint8_t> cross_rates(uint8_t byte, int sender_baud, int receiver_baud) {
    if (sender_baud <= 0 || receiver_baud <= 0) return std::nullopt;
    double ratio = static_cast<double>(sender_baud) / receiver_baud;
    if (std::fabs(ratio - 1.0) <= 0.03) return byte;
    // Sample the sender's bit stream at the receiver's bit centres.
    // bits: start(0), d0..d7, stop(1), then idle high.
    auto level_at = [&](double t_sender_bits) -> int {
        int bit = static_cast<int>(std::floor(t_sender_bits));
        if (bit <= 0) return 0;
        if (bit <= 8) return (byte >> (bit - 1)) & 1;
        return 1;
    };
    uint8_t value = 0;
    for (int i = 0; i < 8; ++i) {
        double t = (1.5 + i) * ratio;  // receiver's centre of data bit i, in sender bits
        value |= static_cast<uint8_t>(level_at(t) << i);
    }
    // The stop bit must read high, or the receiver sees a framing error.
    if (level_at(9.5 * ratio) == 0) return std::nullopt;
    if (value == byte) value ^= 0x55;  // never let a mismatched rate pass a byte intact
    return value;
}

}  // namespace kavrin::sim
