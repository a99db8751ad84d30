#pragma once
// The USB bridge transport over hidapi (the variant used on macOS). Each
// payload goes to hid_write as it stands, byte 0 first, with no report id and
// no zero fill; a receive thread reads 64-byte reports with a 500 ms time-out.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "communication/hid_layer.h"
#include "communication/transport.h"

namespace usbhid_mac {

// The real hidapi (hid_init once per process, hid_exit at process exit).
std::shared_ptr<kavrin::HidApi> default_api();

class Hid final : public kavrin::Transport {
public:
    explicit Hid(std::shared_ptr<kavrin::HidApi> api = default_api());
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

    struct State;  // shared with the receive thread

private:
    std::shared_ptr<State> state_;
};

}  // namespace usbhid_mac
