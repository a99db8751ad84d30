#pragma once
// The serial line between the host side (the USB bridge or an FTDI adapter)
// and the unit's processor. Each side states the rate it sends at; a byte
// sent at one rate and sampled at another arrives garbled, as on a real line.
#include <cstdint>
#include <optional>

namespace kavrin::sim {

// The unit's firmware as seen from the line (bootloader and application).
class UnitSide {
public:
    virtual ~UnitSide() = default;
    // One byte from the host arrives on the unit's RX pin, sent at `line_baud`.
    // Called on the line's thread; must return quickly.
    virtual void receive_from_host(uint8_t byte, int line_baud) = 0;
    // The unit is powered (plugged in: it starts from reset) or loses power.
    virtual void power(bool on) = 0;
};

// The bridge or the adapter as seen from the unit.
class HostSide {
public:
    virtual ~HostSide() = default;
    // The unit's TX pin: one byte sent at the unit's rate `line_baud`.
    virtual void send_to_host(uint8_t byte, int line_baud) = 0;
};

// Time one byte takes on the line: start bit, 8 data bits, stop bit.
inline double byte_time(int baud) { return baud > 0 ? 10.0 / baud : 0.0; }

// What the receiver samples when a byte sent at `sender_baud` is read at
// `receiver_baud`: the byte itself when the rates agree within 3 %, otherwise
// a garbled value, or nothing when the receiver sees no valid frame.
std::optional<uint8_t> cross_rates(uint8_t byte, int sender_baud, int receiver_baud);

}  // namespace kavrin::sim
