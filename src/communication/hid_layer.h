#pragma once
// The HID device model under the USB bridge link (communication/bridge_link.h),
// and the hidapi calls one of its backends (communication/hidapi/) is built
// on. The link talks to the bridge only through these, so the virtual unit
// can stand in for the hardware.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrin {

// ---- The HID device layer: one backend per system ------------------------
// Failures are thrown as one of these three kinds, as the Windows layer does.
struct HidLayerError : std::runtime_error { using std::runtime_error::runtime_error; };
struct HidAssertionError : std::runtime_error { using std::runtime_error::runtime_error; };
struct HidTypeError : std::runtime_error { using std::runtime_error::runtime_error; };

class HidDevice {
public:
    virtual ~HidDevice() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual bool is_opened() const = 0;
    // Number of output reports the device offers (0 when none).
    virtual size_t output_report_count() const = 0;
    // Sends one raw output report as given: 65 values, report id first (the
    // hidapi backend also takes hidapi's own form, the payload alone).
    virtual void send_output_report(const std::vector<uint8_t>& report) = 0;
    virtual std::string product_name() const = 0;
    virtual std::string vendor_name() const = 0;
    // The layer calls `handler` on a thread of its own with every input
    // report, report id first (65 values for the bridge).
    virtual void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) = 0;
    virtual bool is_plugged() const = 0;
    // Where the device sits (the layer's path, a hidraw node, say) and its
    // serial number; "" where the layer does not tell.
    virtual std::string path() const { return {}; }
    virtual std::string serial_number() const { return {}; }
    // Layers that learn at once that an open device has failed or gone call
    // `gone` then (on a thread of their own); the others are asked through
    // is_plugged.
    virtual void set_gone_handler(std::function<void()> /*gone*/) {}
};

class HidDeviceLayer {
public:
    virtual ~HidDeviceLayer() = default;
    // The devices that match the ids, in the layer's order.
    virtual std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) = 0;
};

// ---- The hidapi calls under the hidapi backend ---------------------------
struct HidApiDevice;  // opaque handle, like hid_device

// One entry of hid_enumerate: the device's path, serial number and names.
struct HidApiDeviceInfo {
    std::string path;
    std::string serial_number;
    std::string product;       // "" where not told
    std::string manufacturer;  // "" where not told
};

class HidApi {
public:
    virtual ~HidApi() = default;
    virtual int init() = 0;
    virtual int exit() = 0;
    // First device with these ids (no serial number), or nullptr.
    virtual HidApiDevice* open(uint16_t vendor_id, uint16_t product_id) = 0;
    // Bytes read, 0 on time-out, -1 on failure.
    virtual int read_timeout(HidApiDevice* dev, uint8_t* data, size_t length, int milliseconds) = 0;
    // Bytes written, -1 on failure.
    virtual int write(HidApiDevice* dev, const uint8_t* data, size_t length) = 0;
    virtual void close(HidApiDevice* dev) = 0;
    // Text of the last failure on `dev`.
    virtual std::string error(HidApiDevice* dev) = 0;
    // hid_enumerate: the devices with these ids. Absent where the calls
    // cannot list; then only open() of the first device is offered.
    virtual std::optional<std::vector<HidApiDeviceInfo>> enumerate(uint16_t /*vendor_id*/,
                                                                   uint16_t /*product_id*/) {
        return std::nullopt;
    }
    // hid_open_path: the device at `path`, or nullptr.
    virtual HidApiDevice* open_path(const std::string& /*path*/) { return nullptr; }
};

}  // namespace kavrin
