#pragma once
// The serial-port layer on Windows: ports are listed through SetupAPI and
// opened by name ("COM3", "COM12"), reads and writes are timed by the
// port's COMMTIMEOUTS.
#include <memory>

#include "communication/serial_layer.h"

namespace kavrin {

class Win32SerialPortLayer final : public SerialPortLayer {
public:
    // USB ports get a hwid of the form "USB VID:PID=0403:6001 SER=..."
    // (upper-case hex), other ports the system's hardware id.
    std::vector<SerialPortInfo> list_ports() override;
    std::unique_ptr<SerialPort> open(const SerialSettings& settings) override;
};

// The process's real layer (shared; it holds no state).
std::shared_ptr<SerialPortLayer> win32_serial_layer();

// The hardware id text for a device instance id such as
// "USB\VID_0403&PID_6001\A600ABCD" or "FTDIBUS\VID_0403+PID_6001+A600ABCDA\0000";
// `fallback` when the id names no USB device.
std::string serial_hwid_from_instance_id(const std::string& instance_id, const std::string& fallback);

}  // namespace kavrin
