#pragma once
// The whole virtual unit: the USB bridge (or, for the direct serial port, an
// FTDI adapter) wired to the unit's firmware (bootloader, application,
// 64 KiB flash, EEPROM). It follows what the unit promises, with faults that
// tests and benchmarks switch on and a record of the bootloader requests it
// served.
//
// Typical use:
//   kavrin::sim::VirtualUnit unit;          // not plugged in yet
//   kavrin::sim::install_usb_in_link(unit); // msg::init finds its bridge
//   unit.plug();                            // powers the unit: bootloader
//   ... msg::init(); commands::connect_bootloader(1); ...
//   kavrin::sim::uninstall_from_link();
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootloader/link/msg.h"
#include "communication/rs232.h"
#include "communication/usbhid.h"
#include "communication/usbhid_mac.h"
#include "sim/ftdi_adapter.h"
#include "sim/unit_firmware.h"
#include "sim/virtual_bridge.h"
#include "util/sync.h"

namespace kavrin::sim {

// How a unit's bridge or adapter shows up on the computer.
struct UnitIdentity {
    std::string bridge_path = "sim-hidraw0";
    std::string bridge_serial = "KV000001";
    FtdiAdapter::Identity adapter{};
};

class VirtualUnit {
public:
    enum class Connection { UsbBridge, FtdiAdapter };

    using Identity = UnitIdentity;

    explicit VirtualUnit(UnitConfig config = {}, Connection connection = Connection::UsbBridge,
                         Identity identity = {});
    ~VirtualUnit();
    VirtualUnit(const VirtualUnit&) = delete;
    VirtualUnit& operator=(const VirtualUnit&) = delete;

    Connection connection() const { return connection_; }
    const Identity& identity() const { return identity_; }
    VirtualBridge& bridge() { return *bridge_; }
    FtdiAdapter& adapter() { return *adapter_; }
    UnitFirmware& firmware() { return *firmware_; }

    // ---- the cable -------------------------------------------------------------
    // Plugging in powers the unit from reset (bootloader first).
    void plug();
    void unplug();
    bool plugged() const;
    // The same after `seconds` (unit clock), on a thread of the unit's own;
    // pending actions are dropped when the unit goes away.
    void plug_after(double seconds);
    void unplug_after(double seconds);
    // A reset of the processor (watchdog, reset button) after `seconds`.
    void reset_after(double seconds);

    // ---- faults ------------------------------------------------------------------
    // The bootloader's reply to requests of `code` (-1: any) is lost, after
    // `skip` requests of that code were answered, `times` times.
    void drop_replies(int code, int times = 1, int skip = 0);
    void delay_replies(int code, double seconds, int times = 1, int skip = 0);
    // The bootloader refuses (non-ack) the request.
    void refuse(int code, int times = 1, int skip = 0);
    // The cable comes out on the `nth` request of `code` (erase and write:
    // after `blocks_done` blocks of it); the request gets no reply.
    void unplug_on_request(int code, int nth = 1, int blocks_done = 0);
    // The next `times` unlock replies go unheard.
    void ignore_unlock(int times = 1);
    // A processor held in reset: silent and deaf, the bridge alone answers.
    void hold_in_reset(bool held);
    // An application that writes nothing unasked: no debug lines, no
    // announcement of its own; it answers the nudge and the reboot request.
    void silence_application(bool silent) { firmware_->silence_application(silent); }
    void clear_faults();
    // Real timing of flash and line (the default); instant otherwise.
    void set_paced(bool paced);
    // Strict unless told otherwise (see sim/leniency.h).
    void set_leniency(const Leniency& leniency);

    // ---- record and memory ----------------------------------------------------------
    std::vector<Request> requests() const { return firmware_->requests(); }
    std::vector<Request> requests(int code) const;
    void clear_requests() { firmware_->clear_requests(); }
    std::vector<std::string> events() const { return firmware_->events(); }
    UnitMode mode() const { return firmware_->mode(); }
    FlatMemory flash() const { return firmware_->flash(); }
    Bytes eeprom() const { return firmware_->eeprom(); }

private:
    void schedule(double seconds, std::function<void()> action);

    Connection connection_;
    Identity identity_;
    std::unique_ptr<VirtualBridge> bridge_;
    std::unique_ptr<FtdiAdapter> adapter_;
    std::unique_ptr<UnitFirmware> firmware_;

    std::mutex timers_mutex_;
    CondVar timers_cancel_;
    bool closing_ = false;
    std::vector<Thread> timers_;
};

// ---- pointing the link at the virtual unit --------------------------------------------
// These are header-only so the sim library does not depend on the link's.

// msg::init(true) makes usbhid::Hid over the unit's bridge (the Windows
// device-layer face), or usbhid_mac::Hid over its hidapi face.
inline void install_usb_in_link(VirtualUnit& unit, bool mac_variant = false) {
    if (mac_variant) {
        auto api = unit.bridge().hidapi();
        msg::set_usb_factory([api] { return std::make_unique<usbhid_mac::Hid>(api); });
    } else {
        auto layer = unit.bridge().hid_device_layer();
        msg::set_usb_factory([layer] { return std::make_unique<usbhid::Hid>(layer); });
    }
}

// msg::init(false) makes rs232::Rs232 over the unit's FTDI adapter.
inline void install_serial_in_link(VirtualUnit& unit) {
    auto layer = unit.adapter().serial_layer();
    msg::set_serial_port_factory(
        [layer](const msg::PortFilter& accept, const std::string& named_port) {
            return std::make_unique<rs232::Rs232>(layer, accept, named_port);
        });
}

// Back to the real transports.
inline void uninstall_from_link() {
    msg::set_usb_factory(nullptr);
    msg::set_serial_factory(nullptr);
    msg::set_serial_port_factory(nullptr);
}

}  // namespace kavrin::sim
