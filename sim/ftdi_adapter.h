#pragma once
// A virtual FTDI USB-to-serial adapter (0403:6001) wired to the unit's UART:
// the second way into the virtual unit, through the serial-port layer that
// `rs232::Rs232` uses. No bridge firmware: bytes go straight onto the line
// at the rate the computer set, and a rate that does not match the unit's
// garbles them as on a real line.
#include <cstddef>
#include <memory>
#include <string>

#include "communication/serial_layer.h"
#include "sim/leniency.h"
#include "sim/uart.h"

namespace kavrin::sim {

class FtdiAdapter final : public SerialPortLayer, public HostSide {
public:
    // The chip's latency timer after plugging in (adapter documentation);
    // the computer may set 1..255 ms through the open port.
    static constexpr int DEFAULT_LATENCY_MS = 16;
    // How the adapter shows up in the port list.
    struct Identity {
        std::string name = "/dev/ttyUSB0";
        std::string description = "FT232R USB UART";
        std::string hwid = "USB VID:PID=0403:6001 SER=A9KV0232";
    };

    FtdiAdapter();
    explicit FtdiAdapter(Identity identity);
    // Stops the delivery thread; ports still open fail from then on.
    ~FtdiAdapter() override;
    FtdiAdapter(const FtdiAdapter&) = delete;
    FtdiAdapter& operator=(const FtdiAdapter&) = delete;

    // The unit on the other end of the line (nullptr: none). Once this
    // returns, no call into the previous unit is in progress, so a unit
    // detaches itself with attach_unit(nullptr) before it goes away (without
    // holding a lock that its receive_from_host takes).
    void attach_unit(UnitSide* unit);
    // Plugging in lists the port and powers the unit on; unplugging powers
    // it off, drops what is on the way and makes an open port fail.
    void plug();
    void unplug();

    // ---- the serial-port layer (one port: this adapter, while plugged) ----
    std::vector<SerialPortInfo> list_ports() override;
    // One open port at a time ("busy" otherwise); the port keeps working
    // after the adapter object is gone, failing every operation.
    std::unique_ptr<SerialPort> open(const SerialSettings& settings) override;
    // The same layer as a shared object, for Rs232 and the link's factory;
    // it stays valid after the adapter is gone (its ports then fail).
    std::shared_ptr<SerialPortLayer> serial_layer();

    // ---- the unit's TX pin ------------------------------------------------
    // Called on the unit's thread; the bytes reach the open port as the
    // adapter samples them at its own rate (garbled or lost on a mismatch).
    void send_burst(const std::string& bytes, int line_baud) override;
    void set_leniency(const Leniency& leniency);

    // ---- for tests ----------------------------------------------------------
    bool plugged() const;
    bool port_open() const;
    int baudrate() const;             // the computer's side of the line
    size_t bytes_from_host() const;   // all bytes ever written through a port

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace kavrin::sim
