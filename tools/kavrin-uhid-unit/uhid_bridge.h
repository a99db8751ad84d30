#pragma once
// One virtual unit's USB bridge made a kernel HID device through /dev/uhid:
// the kernel's hid core, hidraw and every program above them see a device
// 04D8:13A0 with the bridge's serial number and 64-byte reports, and the
// virtual bridge answers its reports at its own pacing on the wall clock.
//
// The kernel side of uhid does not wait for user space: an output report a
// program writes to hidraw is queued as an event and the write returns. A
// real bridge holds a write back (it does not take the report until its
// UART has room); here a queue of the server takes every report at once and
// hands it to the virtual bridge, which takes it at that pace. The kernel's
// queue of events is small (32) and drops new ones when full, so the events
// are read as soon as they come and never wait for the bridge.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "communication/hid_layer.h"
#include "sim/virtual_unit.h"
#include "util/blocking_queue.h"
#include "util/sync.h"

namespace uhid_unit {

// The bridge's report descriptor: one vendor-defined collection with a
// 64-byte input report and a 64-byte output report, no report ids.
const std::vector<uint8_t>& bridge_report_descriptor();

class UhidBridge {
public:
    // Opens /dev/uhid and creates the device; throws std::runtime_error with
    // the system's reason when that fails.
    explicit UhidBridge(kavrin::sim::VirtualUnit& unit);
    ~UhidBridge();
    UhidBridge(const UhidBridge&) = delete;
    UhidBridge& operator=(const UhidBridge&) = delete;

    int fd() const { return fd_; }
    const std::string& serial() const { return serial_; }
    // Reads and handles one event from the kernel (call when fd() is readable).
    void handle_event();
    // The kernel learns that the cable came out: when the virtual bridge is
    // no longer plugged in, the device is destroyed. True once it is gone.
    bool follow_cable();
    bool destroyed() const { return destroyed_; }

private:
    void open_bridge();
    void close_bridge();
    void to_kernel(const std::vector<uint8_t>& raw);
    void destroy();
    void send_loop();

    kavrin::sim::VirtualUnit& unit_;
    std::string serial_;
    int fd_ = -1;
    std::mutex fd_mutex_;  // writes to the uhid file: events from two threads
    bool destroyed_ = false;
    std::shared_ptr<kavrin::HidDevice> device_;  // the bridge as its host opened it
    kavrin::BlockingQueue<std::vector<uint8_t>> outgoing_;  // output reports, 65 values; empty: stop
    kavrin::Thread sender_;
};

}  // namespace uhid_unit
