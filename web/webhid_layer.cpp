// The platform layers of the web page: the USB bridge through WebHID (the
// page's JavaScript holds the device the user allowed, real or the virtual
// unit's stand-in), no hidapi and no serial ports.
#include <emscripten.h>

#include <memory>
#include <string>
#include <vector>

#include "communication/hid_layer.h"
#include "communication/hidapi/hidapi_absent.h"
#include "communication/hidapi/hidapi_layers.h"
#include "communication/serial_libserialport.h"
#include "util/sync.h"
#include "web/page_events.h"

// clang-format off
EM_JS(int, kv_dev_generation, (), { return Module.kv.deviceGeneration(); });
EM_JS(int, kv_dev_present, (int vid, int pid), { return Module.kv.devicePresent(vid, pid) ? 1 : 0; });
EM_JS(void, kv_dev_open, (), { Module.kv.deviceOpen(); });
EM_JS(int, kv_dev_open_state, (), { return Module.kv.deviceOpenState(); });
EM_JS(void, kv_dev_close, (), { Module.kv.deviceClose(); });
EM_JS(int, kv_dev_send, (const uint8_t* data, int size), { return Module.kv.deviceSend(HEAPU8.slice(data, data + size)); });
EM_JS(int, kv_dev_sent, (), { return Module.kv.deviceSent(); });
EM_JS(int, kv_dev_output_reports, (), { return Module.kv.deviceOutputReports(); });
EM_JS(int, kv_dev_text, (int which, char* buf, int cap), {
    const text = Module.kv.deviceText(which) || "";
    return stringToUTF8(text, buf, cap);
});
// clang-format on

namespace kavrin {
namespace {

// How long an open may take before it counts as failed (the browser asks
// the operating system; a device held elsewhere fails at once).
constexpr double OPEN_LIMIT = 5.0;
// How long a report may take to leave before the write gives up waiting
// for it (as a Win32 write times out); it stays queued in the browser.
constexpr double SEND_LIMIT = 1.0;

std::string device_text(int which) {
    std::vector<char> buf(256);
    kv_dev_text(which, buf.data(), static_cast<int>(buf.size()));
    return std::string(buf.data());
}

// What the pump hands over, for the device of the current generation.
struct PageDevice {
    std::mutex mutex;
    CondVar changed;  // the device came, went, opened or failed, or a report left
    std::function<void(const std::vector<uint8_t>&)> handler;
};

PageDevice& page_device() {
    static PageDevice d;
    return d;
}

// Asks the browser to open the device of `generation` and waits until it
// has (true), or has refused or the device went (false).
bool open_device(int generation) {
    const auto current = [generation] { return generation == kv_dev_generation() && kv_dev_present(-1, -1); };
    if (!current()) return false;
    kv_dev_open();
    auto& d = page_device();
    std::unique_lock lock(d.mutex);
    const bool settled = d.changed.wait_for(lock, OPEN_LIMIT, [&] { return !current() || kv_dev_open_state() != 0; });
    return settled && current() && kv_dev_open_state() == 1;
}

class WebHidDevice final : public HidDevice {
public:
    explicit WebHidDevice(int generation) : generation_(generation) {}

    void open() override {
        if (!current()) throw HidLayerError("the device is no longer connected");
        if (!open_device(generation_)) throw HidLayerError("the browser could not open the device");
        opened_ = true;
    }
    void close() override {
        opened_ = false;
        if (generation_ == kv_dev_generation()) kv_dev_close();
    }
    bool is_opened() const override { return opened_ && current(); }
    size_t output_report_count() const override {
        return current() ? static_cast<size_t>(kv_dev_output_reports()) : 0;
    }
    void send_output_report(const std::vector<uint8_t>& report) override {
        if (!is_opened()) throw HidLayerError("the device is not open");
        if (report.empty()) throw HidTypeError("a report needs its id");
        // Like a desktop write, this returns once the report has left: the
        // browser's sendReport settles later, and a reply's time-out counts
        // from the end of the write. A slow browser would otherwise still be
        // sending the request while its reply's time-out runs.
        const int seq = kv_dev_send(report.data(), static_cast<int>(report.size()));
        auto& d = page_device();
        std::unique_lock lock(d.mutex);
        d.changed.wait_for(lock, SEND_LIMIT, [&] { return !current() || kv_dev_sent() >= seq; });
    }
    std::string product_name() const override { return device_text(0); }
    std::string vendor_name() const override { return device_text(1); }
    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        auto& d = page_device();
        std::lock_guard lock(d.mutex);
        d.handler = std::move(handler);
    }
    bool is_plugged() const override { return current(); }
    std::string path() const override { return device_text(2); }
    std::string serial_number() const override { return {}; }

private:
    bool current() const {
        return generation_ == kv_dev_generation() && kv_dev_present(-1, -1);
    }
    const int generation_;
    bool opened_ = false;
};

class WebHidLayer final : public HidDeviceLayer {
public:
    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        if (!kv_dev_present(vendor_id, product_id)) return {};
        const int generation = kv_dev_generation();
        // Only a device the browser opens is offered: each offer of one it
        // cannot open would end in the link's disconnect banner, several
        // times a second. One that failed is offered again once it changes
        // (plugged in again, or chosen again); the page says what to do.
        if (kv_dev_open_state() < 0 || !open_device(generation)) return {};
        return {std::make_shared<WebHidDevice>(generation)};
    }
};

}  // namespace

std::shared_ptr<HidDeviceLayer> hidapi_device_layer() {
    static auto layer = [] {
        web::on_page_event(web::PageEvent::InputReport, [](const uint8_t* data, size_t size) {
            auto& d = page_device();
            std::function<void(const std::vector<uint8_t>&)> handler;
            {
                std::lock_guard lock(d.mutex);
                handler = d.handler;
            }
            if (handler) handler(std::vector<uint8_t>(data, data + size));
        });
        for (auto kind : {web::PageEvent::DeviceChanged, web::PageEvent::ReportSent}) {
            web::on_page_event(kind, [](const uint8_t*, size_t) { page_device().changed.notify_all(); });
        }
        return std::make_shared<WebHidLayer>();
    }();
    return layer;
}

std::shared_ptr<HidApi> hidapi_api() {
    static auto api = absent_hidapi("hidapi is not used in the web page");
    return api;
}

// The page reaches no serial ports.
std::vector<SerialPortInfo> LibSerialPortLayer::list_ports() { return {}; }
std::unique_ptr<SerialPort> LibSerialPortLayer::open(const SerialSettings&) { return nullptr; }
std::shared_ptr<SerialPortLayer> libserialport_layer() {
    static auto layer = std::make_shared<LibSerialPortLayer>();
    return layer;
}

}  // namespace kavrin
