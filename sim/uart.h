#pragma once
// The serial line between the host side (the USB bridge or an FTDI adapter)
// and the unit's processor. Each side states the rate it sends at; a byte
// sent at one rate and sampled at another arrives garbled, as on a real line.
//
// The line carries bytes in bursts (what went back to back), each byte with
// the moment its stop bit ended, so that a whole burst costs one event of
// the clock and each byte still arrives at its own time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace kavrin::sim {

struct LineByte {
    uint8_t byte = 0;
    int baud = 0;        // the rate it was sent at
    double arrival = 0;  // clock time its stop bit ended
};

// The unit's firmware as seen from the line (bootloader and application).
class UnitSide {
public:
    virtual ~UnitSide() = default;
    // Bytes from the host that have arrived on the unit's RX pin, in order.
    // Called on the line's thread once the last one has arrived; must return
    // quickly.
    virtual void receive_burst(const std::vector<LineByte>& bytes) = 0;
    // The unit is powered (plugged in: it starts from reset) or loses power.
    virtual void power(bool on) = 0;

    // One byte that arrives now.
    void receive_from_host(uint8_t byte, int line_baud) { receive_burst({{byte, line_baud, kavrin::now()}}); }
};

// The bridge or the adapter as seen from the unit.
class HostSide {
public:
    virtual ~HostSide() = default;
    // The unit's TX pin: `bytes` sent back to back at the unit's rate
    // `line_baud`, the last of them arriving now. The unit's transmitter
    // never waits for the host.
    virtual void send_burst(const std::string& bytes, int line_baud) = 0;

    void send_to_host(uint8_t byte, int line_baud) { send_burst(std::string(1, static_cast<char>(byte)), line_baud); }
};

// Time one byte takes on the line: start bit, 8 data bits, stop bit.
inline double byte_time(int baud) { return baud > 0 ? 10.0 / baud : 0.0; }

// What the receiver samples when a byte sent at `sender_baud` is read at
// `receiver_baud`: the byte itself when the rates agree within 3 %, otherwise
// a garbled value, or nothing when the receiver sees no valid frame.
std::optional<uint8_t> cross_rates(uint8_t byte, int sender_baud, int receiver_baud);

}  // namespace kavrin::sim
