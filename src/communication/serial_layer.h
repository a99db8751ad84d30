#pragma once
// The serial-port layer under the direct serial transport `rs232::Rs232`.
// The real layer sits on libserialport (serial_libserialport.h); the virtual
// unit offers an FTDI adapter through the same interface (sim/ftdi_adapter.h).
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace kavrin {

// Opening, reading, writing or changing the rate of a port failed; what()
// is the message shown to the developer.
struct SerialIoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One serial port of the computer as the layer lists it.
struct SerialPortInfo {
    std::string name;         // "/dev/ttyUSB0", "COM3"
    std::string description;  // what the device calls itself
    std::string hwid;         // USB ports: contains "VID:PID=vvvv:pppp"
};

// Everything fixed before a port is opened.
struct SerialSettings {
    std::string name;
    int baudrate = 4800;
    bool rtscts = false;   // hardware flow control
    bool xonxoff = false;  // software flow control
    bool dsrdtr = false;
    double timeout = 1.0;  // default read time-out, clock seconds
};

// What became of a request to lower a USB adapter's latency timer (how
// long an FTDI chip holds received bytes before it passes fewer than a full
// packet on).
struct LatencyTimer {
    std::optional<int> before;  // milliseconds; absent: the port has no timer the layer can see
    std::optional<int> after;   // the value in force afterwards
    std::string problem;        // why it could not be set, when it could not
};

// An open port. Every operation throws SerialIoError when the port has
// failed (the adapter was unplugged, say) or was closed.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    // Up to `length` bytes: returns as soon as that many have arrived, or
    // when `timeout` clock seconds have passed with what arrived so far.
    // Bytes not taken stay in the port for the next read.
    virtual Bytes read(size_t length, double timeout) = 0;
    // Writes all of `data` in one go.
    virtual void write(const Bytes& data) = 0;
    virtual void set_baudrate(int baudrate) = 0;
    // Sets the adapter's latency timer to `milliseconds` where the system
    // allows it. Never throws; the default knows of no timer.
    virtual LatencyTimer set_latency_timer(int /*milliseconds*/) { return {}; }
    // Idempotent; never throws.
    virtual void close() = 0;
};

class SerialPortLayer {
public:
    virtual ~SerialPortLayer() = default;
    // The computer's serial ports, in the layer's own order.
    virtual std::vector<SerialPortInfo> list_ports() = 0;
    // Opens the named port; throws SerialIoError with a message when the
    // name is empty, names no port, or the port cannot be opened.
    virtual std::unique_ptr<SerialPort> open(const SerialSettings& settings) = 0;
};

}  // namespace kavrin
