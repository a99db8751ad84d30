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

}  // namespace kavrin
