#pragma once
// The operations every transport offers to the link (`comport`).
// Writes take byte text, reads return byte text (one char per byte value).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kavrin {

// One device a transport can open: its path (HID path, or serial port name)
// and its serial number ("" when it has none).
struct DeviceInfo {
    std::string path;
    std::string serial;
    bool operator==(const DeviceInfo&) const = default;
};

class Transport {
public:
    virtual ~Transport() = default;

    // USB bridge only: open the first device with these ids and claim it.
    virtual bool connect(int vendor_id, int product_id) = 0;
    // False once the device is gone; the direct serial port always answers true.
    virtual bool isconnected() = 0;
    // True once the device failed for good (the direct serial port's adapter
    // pulled out: its reads and writes fail): nothing can reach the unit any
    // more. The USB bridge tells the same through isconnected.
    virtual bool device_failed() { return false; }
    // USB bridge: version request, then claim with the process's cookie.
    // Direct serial port: nothing, false.
    virtual bool get_version() = 0;
    virtual void set_baudrate(int baudrate) = 0;
    virtual void set_baudrate_now(int baudrate) = 0;
    virtual void write(const std::string& data) = 0;
    // At most `length` chars, as soon as they are there or when `timeout`
    // seconds have passed; what is not returned stays for the next read.
    virtual std::string read(size_t length, double timeout = 1.0) = 0;
    virtual void release() = 0;
    virtual void close() = 0;
    // USB bridge: the overrun reports it sent since this transport was made
    // (the bridge lost bytes of the unit's because the computer took its
    // reports too slowly). The direct serial port has none: 0.
    virtual size_t overruns() const { return 0; }

    // USB bridge: every connected device with these ids, in the order
    // connect would try them. Absent for a transport that cannot list (it
    // simply opens the first device).
    virtual std::optional<std::vector<DeviceInfo>> devices(int /*vendor_id*/, int /*product_id*/) {
        return std::nullopt;
    }
    // USB bridge: the next connect opens the device at `path` instead of the
    // first one ("" again: the first one).
    virtual void choose_device(const std::string& /*path*/) {}
};

}  // namespace kavrin
