#include "communication/hidapi/hidapi_layers.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <mutex>

#include "communication/hidapi/hidapi_device.h"

namespace kavrin {

namespace {

// Handles open at this moment. hid_exit frees what the open handles and the
// reader threads still use, so it runs only when none is open: a program
// that exits from inside a live link leaves the rest to the system.
std::atomic<int> open_handles{0};

// hidapi is not safe to call from several threads at once: every call but
// hid_read_timeout (which hidapi lets a reader thread make on a device while
// another thread makes the others) goes through this lock. It is never held
// across a wait.
std::mutex hidapi_mutex;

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
    ~HidapiRuntime() {
        std::lock_guard api(hidapi_mutex);
        if (open_handles.load() == 0) hid_exit();
    }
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

void close_handle(hid_device* dev) {
    {
        std::lock_guard lock(hidapi_mutex);
        hid_close(dev);
    }
    --open_handles;
}

// Thin calls to hidapi; the opaque handle is hidapi's own.
class HidapiCalls final : public HidApi {
public:
    int init() override { return HidapiRuntime::get().init_result(); }
    int exit() override { return 0; }  // hid_exit runs once, when the process ends
    HidApiDevice* open(uint16_t vendor_id, uint16_t product_id) override {
        if (init() < 0) return nullptr;
        std::lock_guard api(hidapi_mutex);
        hid_device* dev = hid_open(vendor_id, product_id, nullptr);
        if (dev) ++open_handles;
        return reinterpret_cast<HidApiDevice*>(dev);
    }
    int read_timeout(HidApiDevice* dev, uint8_t* data, size_t length, int milliseconds) override {
        return hid_read_timeout(raw(dev), data, length, milliseconds);
    }
    int write(HidApiDevice* dev, const uint8_t* data, size_t length) override {
        std::lock_guard api(hidapi_mutex);
        return hid_write(raw(dev), data, length);
    }
    void close(HidApiDevice* dev) override { close_handle(raw(dev)); }
    std::string error(HidApiDevice* dev) override {
        std::lock_guard api(hidapi_mutex);
        return last_error(raw(dev));
    }
    std::optional<std::vector<HidApiDeviceInfo>> enumerate(uint16_t vendor_id, uint16_t product_id) override {
        std::vector<HidApiDeviceInfo> found;
        if (init() < 0) return found;
        std::lock_guard api(hidapi_mutex);
        hid_device_info* list = hid_enumerate(vendor_id, product_id);
        for (auto* d = list; d; d = d->next) {
            if (d->path) {
                found.push_back({d->path, narrow(d->serial_number), narrow(d->product_string),
                                 narrow(d->manufacturer_string)});
            }
        }
        hid_free_enumeration(list);
        return found;
    }
    HidApiDevice* open_path(const std::string& path) override {
        if (init() < 0) return nullptr;
        std::lock_guard api(hidapi_mutex);
        hid_device* dev = hid_open_path(path.c_str());
        // Counted as open() counts it: close() uncounts every handle, and
        // hid_exit runs only once none is open.
        if (dev) ++open_handles;
        return reinterpret_cast<HidApiDevice*>(dev);
    }

private:
    static hid_device* raw(HidApiDevice* dev) { return reinterpret_cast<hid_device*>(dev); }
};

}  // namespace

std::shared_ptr<HidDeviceLayer> hidapi_device_layer() {
    // The reader looks at its stop flag every 100 ms; reports go on as 65
    // values, as the other device layers hand them.
    static auto layer = hidapi_layer(hidapi_api(), HidapiReading{100, true});
    return layer;
}

std::shared_ptr<HidApi> hidapi_api() {
    HidapiRuntime::get();
    static auto api = std::make_shared<HidapiCalls>();
    return api;
}

}  // namespace kavrin
