// The bridge as the host sees it: the HID device layer face (reports pushed to
// a handler) and the hidapi face (reports read from the system's buffer).
#include <limits>

#include "sim/virtual_bridge_core.h"

namespace kavrin::sim {

using namespace bridge_parts;

namespace {
// The names the bridge gives the host.
constexpr const char* PRODUCT = "USB-UART bridge";
constexpr const char* MAKER = "Kavrin";
}  // namespace

// A bridge found through the HID device layer face.
class BridgeDeviceHandle final : public HidDevice {
public:
    BridgeDeviceHandle(std::shared_ptr<VirtualBridge::Core> core, uint64_t generation)
        : core_(std::move(core)), generation_(generation) {}
    ~BridgeDeviceHandle() override { close(); }

    void open() override {
        std::lock_guard lk(core_->m);
        if (!core_->alive(generation_)) throw HidLayerError("the device is not connected");
        if (opened_) return;
        opened_ = true;
        core_->push_handles.push_back(this);
        core_->cv.notify_all();
    }

    void close() override {
        std::unique_lock lk(core_->m);
        if (!opened_) return;
        opened_ = false;
        handler_ = nullptr;
        auto& list = core_->push_handles;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        // No handler call may still be running once close returns.
        if (std::this_thread::get_id() != core_->host_thread_id) {
            core_->cv.wait(lk, [&] { return core_->deliveries_in_flight == 0; });
        }
    }

    bool is_opened() const override {
        std::lock_guard lk(core_->m);
        return opened_;
    }

    size_t output_report_count() const override { return 1; }

    void send_output_report(const std::vector<uint8_t>& report) override {
        if (report.size() != VirtualBridge::REPORT_SIZE + 1) {
            throw HidTypeError("an output report of this device has 65 values, not " + std::to_string(report.size()));
        }
        {
            std::lock_guard lk(core_->m);
            if (!opened_) throw HidLayerError("the device is not open");
        }
        if (report[0] != 0) throw HidLayerError("the device has no report " + std::to_string(report[0]));
        if (!core_->accept_from_host(false, report, report.data() + 1, report.size() - 1, generation_)) {
            throw HidLayerError("the device is not connected");
        }
    }

    std::string product_name() const override { return PRODUCT; }
    std::string vendor_name() const override { return MAKER; }
    std::string path() const override {
        std::lock_guard lk(core_->m);
        return core_->path;
    }
    std::string serial_number() const override {
        std::lock_guard lk(core_->m);
        return core_->serial;
    }

    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lk(core_->m);
        handler_ = std::move(handler);
        core_->cv.notify_all();
    }

    bool is_plugged() const override {
        std::lock_guard lk(core_->m);
        return core_->alive(generation_);
    }

    // Core lock held by the caller.
    bool ready() const { return opened_ && handler_ && core_->alive(generation_); }
    const std::function<void(const std::vector<uint8_t>&)>& handler() const { return handler_; }

private:
    std::shared_ptr<VirtualBridge::Core> core_;
    const uint64_t generation_;
    bool opened_ = false;
    std::function<void(const std::vector<uint8_t>&)> handler_;
};

bool VirtualBridge::Core::has_push_reader() const {
    return std::any_of(push_handles.begin(), push_handles.end(), [](const BridgeDeviceHandle* h) { return h->ready(); });
}

std::vector<std::function<void(const std::vector<uint8_t>&)>> VirtualBridge::Core::push_handlers() const {
    std::vector<std::function<void(const std::vector<uint8_t>&)>> handlers;
    for (auto* h : push_handles) {
        if (h->ready()) handlers.push_back(h->handler());
    }
    return handlers;
}

namespace {

class DeviceLayerFace final : public HidDeviceLayer {
public:
    explicit DeviceLayerFace(std::shared_ptr<VirtualBridge::Core> core) : core_(std::move(core)) {}
    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::lock_guard lk(core_->m);
        if (!core_->plugged || core_->stop || vendor_id != VirtualBridge::VENDOR_ID ||
            product_id != VirtualBridge::PRODUCT_ID) {
            return {};
        }
        return {std::make_shared<BridgeDeviceHandle>(core_, core_->generation)};
    }

private:
    std::shared_ptr<VirtualBridge::Core> core_;
};

class ApiFace final : public HidApi {
public:
    explicit ApiFace(std::shared_ptr<VirtualBridge::Core> core) : core_(std::move(core)) {}

    int init() override { return 0; }
    int exit() override { return 0; }

    std::optional<std::vector<HidApiDeviceInfo>> enumerate(uint16_t vendor_id, uint16_t product_id) override {
        std::lock_guard lk(core_->m);
        if (!core_->plugged || core_->stop || vendor_id != VirtualBridge::VENDOR_ID ||
            product_id != VirtualBridge::PRODUCT_ID) {
            return std::vector<HidApiDeviceInfo>{};
        }
        return std::vector<HidApiDeviceInfo>{{core_->path, core_->serial, PRODUCT, MAKER}};
    }

    HidApiDevice* open_path(const std::string& path) override {
        std::string own;
        {
            std::lock_guard lk(core_->m);
            own = core_->path;
        }
        return path == own ? open(VirtualBridge::VENDOR_ID, VirtualBridge::PRODUCT_ID) : nullptr;
    }

    HidApiDevice* open(uint16_t vendor_id, uint16_t product_id) override {
        std::lock_guard lk(core_->m);
        if (!core_->plugged || core_->stop || vendor_id != VirtualBridge::VENDOR_ID ||
            product_id != VirtualBridge::PRODUCT_ID) {
            return nullptr;
        }
        auto handle = std::make_shared<ApiHandle>(ApiHandle{core_->generation, {}, {}});
        core_->api_handles[handle.get()] = handle;
        core_->cv.notify_all();  // the system starts polling the device
        return reinterpret_cast<HidApiDevice*>(handle.get());
    }

    int read_timeout(HidApiDevice* dev, uint8_t* data, size_t length, int milliseconds) override {
        auto& c = *core_;
        std::unique_lock lk(c.m);
        auto handle = find(dev);
        if (!handle) return -1;
        double deadline = milliseconds < 0 ? std::numeric_limits<double>::infinity() : now() + milliseconds / 1000.0;
        while (true) {
            // Reports the system took before the device went are read first.
            if (!handle->input.empty()) {
                Bytes payload = std::move(handle->input.front());
                handle->input.pop_front();
                const int n = static_cast<int>(std::min(length, payload.size()));
                std::copy_n(payload.begin(), n, data);
                return n;
            }
            if (!c.alive(handle->generation)) {
                handle->error = "the device is not connected";
                return -1;
            }
            if (deadline - now() <= 0) return 0;
            c.cv.wait_once(lk, deadline);
        }
    }

    int write(HidApiDevice* dev, const uint8_t* data, size_t length) override {
        std::shared_ptr<ApiHandle> handle;
        {
            std::lock_guard lk(core_->m);
            handle = find(dev);
            if (!handle) return -1;
            if (length == 0 || length > VirtualBridge::REPORT_SIZE) {
                handle->error = "a report holds 1 to 64 bytes";
                return -1;
            }
        }
        Bytes raw(data, data + length);
        if (!core_->accept_from_host(true, raw, raw.data(), raw.size(), handle->generation)) {
            std::lock_guard lk(core_->m);
            handle->error = "the device is not connected";
            return -1;
        }
        return static_cast<int>(length);
    }

    void close(HidApiDevice* dev) override {
        std::lock_guard lk(core_->m);
        core_->api_handles.erase(dev);
    }

    std::string error(HidApiDevice* dev) override {
        std::lock_guard lk(core_->m);
        auto handle = find(dev);
        return handle ? handle->error : "no such device";
    }

private:
    // Core lock held by the caller.
    std::shared_ptr<ApiHandle> find(HidApiDevice* dev) {
        auto it = core_->api_handles.find(dev);
        return it == core_->api_handles.end() ? nullptr : it->second;
    }

    std::shared_ptr<VirtualBridge::Core> core_;
};

}  // namespace

std::shared_ptr<HidDeviceLayer> VirtualBridge::hid_device_layer() { return std::make_shared<DeviceLayerFace>(core_); }
std::shared_ptr<HidApi> VirtualBridge::hidapi() { return std::make_shared<ApiFace>(core_); }

}  // namespace kavrin::sim
