#pragma once
// Several virtual units plugged into one computer at once (a production
// line's table, or a developer with two units on the desk). The host lists
// and opens any of their bridges, or adapters, through one device layer,
// each unit with a serial number and path of its own.
//
//   kavrin::sim::UnitRack rack;
//   rack.add();                        // model 5047, bridge KV000001
//   rack.add(config_of_model_5031);    // bridge KV000002
//   kavrin::sim::install_rack_in_link(rack);
//   rack.plug_all();
#include <memory>
#include <string>
#include <vector>

#include "bootloader/link/msg.h"
#include "communication/hid_layer.h"
#include "communication/rs232.h"
#include "communication/serial_layer.h"
#include "communication/usbhid.h"
#include "communication/usbhid_mac.h"
#include "sim/virtual_unit.h"

namespace kavrin::sim {

class UnitRack {
public:
    explicit UnitRack(VirtualUnit::Connection connection = VirtualUnit::Connection::UsbBridge);
    // The port name of the rack's adapter `index` (from 0), as the system
    // names serial ports: "/dev/ttyUSB<index>", on Windows "COM<index+3>"
    // (COM1 and COM2 are commonly the machine's own ports).
    static std::string adapter_port_name(size_t index);
    ~UnitRack();
    UnitRack(const UnitRack&) = delete;
    UnitRack& operator=(const UnitRack&) = delete;

    // A unit with the next identity: unit k (from 1) has bridge "sim-hidraw<k-1>"
    // with serial number "KV00000k", or adapter adapter_port_name(k-1) with
    // serial number "KVA0000k". Not plugged in yet.
    VirtualUnit& add(UnitConfig config = {});
    size_t size() const { return units_.size(); }
    VirtualUnit& unit(size_t index) { return *units_.at(index); }
    // The id a user names the unit by: its bridge's serial number, or its
    // adapter's port name.
    std::string id(size_t index) const;

    void plug_all();
    void plug_all_after(double seconds);
    void set_paced(bool paced);

    // The computer's view of all units at once; valid after the rack is gone
    // (as a computer with nothing plugged in).
    std::shared_ptr<HidDeviceLayer> hid_device_layer();
    std::shared_ptr<HidApi> hidapi();
    std::shared_ptr<SerialPortLayer> serial_layer();

    struct Faces;

private:
    VirtualUnit::Connection connection_;
    std::vector<std::unique_ptr<VirtualUnit>> units_;
    std::shared_ptr<Faces> faces_;
};

// msg::init finds every unit of the rack (usbhid::Hid over the device layer
// face, or usbhid_mac::Hid over the hidapi face; rs232::Rs232 over the
// adapters for the direct serial port).
inline void install_rack_in_link(UnitRack& rack, bool mac_variant = false) {
    if (mac_variant) {
        auto api = rack.hidapi();
        msg::set_usb_factory([api] { return std::make_unique<usbhid_mac::Hid>(api); });
    } else {
        auto layer = rack.hid_device_layer();
        msg::set_usb_factory([layer] { return std::make_unique<usbhid::Hid>(layer); });
    }
    auto serial = rack.serial_layer();
    msg::set_serial_port_factory(
        [serial](const msg::PortFilter& accept, const std::string& named_port) {
            return std::make_unique<rs232::Rs232>(serial, accept, named_port);
        });
}

}  // namespace kavrin::sim
