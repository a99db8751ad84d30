#pragma once
// The USB bridge transport over a HID device layer (the variant used on every
// system but macOS). Each payload goes to the layer as one raw output report
// of 65 values: report id 0, the payload, zeros up to 64 payload bytes. The
// layer delivers input reports on a thread of its own.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "communication/hid_layer.h"
#include "communication/transport.h"

namespace usbhid {

// The real layer: the Win32 HID API on Windows, hidapi elsewhere.
std::shared_ptr<kavrin::HidDeviceLayer> default_layer();

class Hid final : public kavrin::Transport {
public:
    explicit Hid(std::shared_ptr<kavrin::HidDeviceLayer> layer = default_layer());
    ~Hid() override;
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;

    bool connect(int vendor_id, int product_id) override;
    bool isconnected() override;
    bool get_version() override;
    void set_baudrate(int baudrate) override;
    void set_baudrate_now(int baudrate) override;
    void write(const std::string& data) override;
    std::string read(size_t length, double timeout = 1.0) override;
    void release() override;
    void close() override;
    std::optional<std::vector<kavrin::DeviceInfo>> devices(int vendor_id, int product_id) override;
    void choose_device(const std::string& path) override;

    // Read-only views for tests and diagnostics.
    std::pair<int, int> version() const;
    std::array<uint8_t, 4> received_cookie() const;
    std::array<uint8_t, 4> cookie() const;

    struct State;  // shared with the receive thread and the layer's handler

private:
    std::shared_ptr<State> state_;
};

}  // namespace usbhid
