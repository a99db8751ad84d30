#include "communication/hidapi_layers.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavrin {

namespace {

// hid_init once, before first use; hid_exit when the process ends.
class HidapiRuntime {
public:
    static HidapiRuntime& get() {
        static HidapiRuntime runtime;
        return runtime;
    }
    int init_result() const { return init_result_; }

private:
    HidapiRuntime() : init_result_(hid_init()) {}
    ~HidapiRuntime() { hid_exit(); }
    int init_result_;
};

std::string narrow(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        auto c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string last_error(hid_device* dev) {
    std::string text = narrow(hid_error(dev));
    return text.empty() ? "unknown hidapi failure" : text;
}

constexpr size_t PAYLOAD = 64;
constexpr int READER_POLL_MS = 100;

// One bridge found by enumeration. Opening starts a reader thread that hands
// every input report, report id 0 in front, to the raw-data handler.
class HidapiDevice final : public HidDevice {
public:
    HidapiDevice(std::string path, std::string product, std::string vendor)
        : path_(std::move(path)), product_(std::move(product)), vendor_(std::move(vendor)) {}
    ~HidapiDevice() override { close(); }

    void open() override {
        std::lock_guard lock(mutex_);
        if (dev_) return;
        dev_ = hid_open_path(path_.c_str());
        if (!dev_) throw HidLayerError("cannot open " + path_ + ": " + last_error(nullptr));
        failed_ = false;
        stop_ = false;
        reader_ = std::thread([this, dev = dev_] { read_loop(dev); });
    }

    void close() override {
        std::lock_guard lock(mutex_);
        if (!dev_) return;
        stop_ = true;
        if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) {
            // Closed from within the handler: the reader closes the handle
            // itself once the handler has returned.
            reader_.detach();
            close_on_exit_ = true;
        } else {
            if (reader_.joinable()) reader_.join();
            hid_close(dev_);
        }
        dev_ = nullptr;
    }

    bool is_opened() const override {
        std::lock_guard lock(mutex_);
        return dev_ != nullptr;
    }

    size_t output_report_count() const override { return 1; }

    void send_output_report(const std::vector<uint8_t>& report) override {
        if (report.size() != PAYLOAD + 1) throw HidTypeError("an output report has 65 values");
        std::lock_guard lock(mutex_);
        if (!dev_) throw HidLayerError("device not open");
        if (hid_write(dev_, report.data(), report.size()) < 0) throw HidLayerError(last_error(dev_));
    }

    std::string product_name() const override { return product_; }
    std::string vendor_name() const override { return vendor_; }
    std::string path() const override { return path_; }

    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lock(handler_mutex_);
        handler_ = std::move(handler);
    }

    bool is_plugged() const override {
        {
            std::lock_guard lock(mutex_);
            if (dev_) return !failed_;
        }
        hid_device_info* list = hid_enumerate(0, 0);
        bool found = false;
        for (auto* d = list; d; d = d->next) {
            if (d->path && path_ == d->path) found = true;
        }
        hid_free_enumeration(list);
        return found;
    }

private:
    void read_loop(hid_device* dev) {
        std::vector<uint8_t> buffer(PAYLOAD + 1, 0);
        while (!stop_) {
            std::fill(buffer.begin(), buffer.end(), 0);
            int n = hid_read_timeout(dev, buffer.data() + 1, PAYLOAD, READER_POLL_MS);
            if (n < 0) {
                failed_ = true;
                break;
            }
            if (n == 0) continue;
            std::function<void(const std::vector<uint8_t>&)> handler;
            {
                std::lock_guard lock(handler_mutex_);
                handler = handler_;
            }
            if (handler) handler(buffer);
        }
        if (close_on_exit_) hid_close(dev);
    }

    const std::string path_, product_, vendor_;
    mutable std::mutex mutex_;
    hid_device* dev_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> close_on_exit_{false};
    std::mutex handler_mutex_;
    std::function<void(const std::vector<uint8_t>&)> handler_;
};

class HidapiDeviceLayer final : public HidDeviceLayer {
public:
    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<HidDevice>> devices;
        if (HidapiRuntime::get().init_result() < 0) return devices;
        if (vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF) return devices;
        hid_device_info* list = hid_enumerate(static_cast<unsigned short>(vendor_id),
                                              static_cast<unsigned short>(product_id));
        for (auto* d = list; d; d = d->next) {
            if (!d->path) continue;
            devices.push_back(std::make_shared<HidapiDevice>(d->path, narrow(d->product_string),
                                                             narrow(d->manufacturer_string)));
        }
        hid_free_enumeration(list);
        return devices;
    }
};

// Thin calls to hidapi; the opaque handle is hidapi's own.
class HidapiCalls final : public HidApi {
public:
    int init() override { return HidapiRuntime::get().init_result(); }
    int exit() override { return 0; }  // hid_exit runs once, when the process ends
    HidApiDevice* open(uint16_t vendor_id, uint16_t product_id) override {
        if (init() < 0) return nullptr;
        return reinterpret_cast<HidApiDevice*>(hid_open(vendor_id, product_id, nullptr));
    }
    int read_timeout(HidApiDevice* dev, uint8_t* data, size_t length, int milliseconds) override {
        return hid_read_timeout(raw(dev), data, length, milliseconds);
    }
    int write(HidApiDevice* dev, const uint8_t* data, size_t length) override {
        return hid_write(raw(dev), data, length);
    }
    void close(HidApiDevice* dev) override { hid_close(raw(dev)); }
    std::string error(HidApiDevice* dev) override { return last_error(raw(dev)); }

private:
    static hid_device* raw(HidApiDevice* dev) { return reinterpret_cast<hid_device*>(dev); }
};

}  // namespace

std::shared_ptr<HidDeviceLayer> hidapi_device_layer() {
    HidapiRuntime::get();
    static auto layer = std::make_shared<HidapiDeviceLayer>();
    return layer;
}

std::shared_ptr<HidApi> hidapi_api() {
    HidapiRuntime::get();
    static auto api = std::make_shared<HidapiCalls>();
    return api;
}

}  // namespace kavrin
