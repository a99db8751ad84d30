#pragma once
// The real serial-port layer, on libserialport.
#include <memory>

#include "communication/serial_layer.h"

namespace kavrin {

class LibSerialPortLayer final : public SerialPortLayer {
public:
    // USB ports get a hwid of the form "USB VID:PID=0403:6001 SER=..."
    // (upper-case hex), other ports "n/a".
    std::vector<SerialPortInfo> list_ports() override;
    std::unique_ptr<SerialPort> open(const SerialSettings& settings) override;
};

// The process's real layer (shared; it holds no state).
std::shared_ptr<SerialPortLayer> libserialport_layer();

// Linux: the latency timer of the USB serial adapter behind `port_name`
// (/dev/ttyUSBn, or a link to it), in <sysfs_devices>/ttyUSBn/latency_timer,
// set to `milliseconds` when the file can be written (root, or the udev
// rule 70-kavrin.rules, which sets 1 ms when the adapter is plugged in).
// Only a device /dev/ttyUSB<digits> is looked up, so a port name can never
// lead the write elsewhere. Without such a file: no timer known.
LatencyTimer sysfs_latency_timer(const std::string& port_name, int milliseconds,
                                 const std::string& sysfs_devices = "/sys/bus/usb-serial/devices");

}  // namespace kavrin
