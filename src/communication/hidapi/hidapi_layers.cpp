#include "communication/hidapi/hidapi_layers.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "util/sync.h"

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

constexpr size_t PAYLOAD = 64;
constexpr int READER_POLL_MS = 100;

// One session of an open device: the handle and what its reader needs. The
// reader holds it by a shared pointer, so a reader left to end by itself
// (closed from within the handler, or stuck in hidapi past its second)
// never uses what its owner has freed.
struct HidapiSession {
    explicit HidapiSession(hid_device* d) : dev(d) {}
    hid_device* const dev;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    // Who closes the handle: the owner once the reader has ended, or the
    // reader when the owner left it to end by itself.
    enum : int { RUNNING, READER_ENDED, READER_CLOSES };
    std::atomic<int> ending{RUNNING};
    // The owner lets the reader close; false when it has ended already.
    bool leave_to_reader() {
        int expected = RUNNING;
        return ending.compare_exchange_strong(expected, READER_CLOSES);
    }
};

// What the device and its readers share: the raw-data handler.
struct HidapiHandler {
    std::mutex mutex;
    std::function<void(const std::vector<uint8_t>&)> handler;
};

void close_handle(hid_device* dev) {
    {
        std::lock_guard lock(hidapi_mutex);
        hid_close(dev);
    }
    --open_handles;
}

// One bridge found by enumeration. Opening starts a reader thread that hands
// every input report, report id 0 in front, to the raw-data handler.
class HidapiDevice final : public HidDevice {
public:
    HidapiDevice(std::string path, std::string product, std::string vendor, std::string serial)
        : path_(std::move(path)), product_(std::move(product)), vendor_(std::move(vendor)),
          serial_(std::move(serial)) {}
    ~HidapiDevice() override { close(); }

    void open() override {
        std::lock_guard lock(mutex_);
        if (session_) return;
        hid_device* dev;
        std::string failure;
        {
            std::lock_guard api(hidapi_mutex);
            dev = hid_open_path(path_.c_str());
            if (!dev) failure = last_error(nullptr);
        }
        if (!dev) throw HidLayerError("cannot open " + path_ + ": " + failure);
        ++open_handles;
        session_ = std::make_shared<HidapiSession>(dev);
        reader_ = Thread([session = session_, handler = handler_] { read_loop(session, handler); });
    }

    void close() override {
        std::shared_ptr<HidapiSession> session;
        Thread reader;
        {
            std::lock_guard lock(mutex_);
            if (!session_) return;
            session = std::move(session_);
            reader = std::move(reader_);
        }
        session->stop = true;
        // No lock is held from here on: joining waits on the clock.
        if (reader.joinable() && reader.get_id() == std::this_thread::get_id()) {
            // Closed from within the handler: the reader closes the handle
            // itself once the handler has returned.
            session->leave_to_reader();
            reader.detach();
            return;
        }
        // The reader polls every 100 ms; one stuck in hidapi beyond a second
        // is left to close the handle itself when it returns.
        if (reader.joinable() && !reader.join_for(1.0)) {
            if (session->leave_to_reader()) {
                reader.detach();
                return;
            }
            reader.join();  // it ended just now
        }
        close_handle(session->dev);
    }

    bool is_opened() const override {
        std::lock_guard lock(mutex_);
        return session_ != nullptr;
    }

    size_t output_report_count() const override { return 1; }

    void send_output_report(const std::vector<uint8_t>& report) override {
        if (report.size() != PAYLOAD + 1) throw HidTypeError("an output report has 65 values");
        std::lock_guard lock(mutex_);
        if (!session_) throw HidLayerError("device not open");
        std::lock_guard api(hidapi_mutex);
        if (hid_write(session_->dev, report.data(), report.size()) < 0) throw HidLayerError(last_error(session_->dev));
    }

    std::string product_name() const override { return product_; }
    std::string vendor_name() const override { return vendor_; }
    std::string path() const override { return path_; }
    std::string serial_number() const override { return serial_; }

    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lock(handler_->mutex);
        handler_->handler = std::move(handler);
    }

    bool is_plugged() const override {
        {
            std::lock_guard lock(mutex_);
            if (session_) return !session_->failed;
        }
        std::lock_guard api(hidapi_mutex);
        hid_device_info* list = hid_enumerate(0, 0);
        bool found = false;
        for (auto* d = list; d; d = d->next) {
            if (d->path && path_ == d->path) found = true;
        }
        hid_free_enumeration(list);
        return found;
    }

private:
    static void read_loop(const std::shared_ptr<HidapiSession>& session, const std::shared_ptr<HidapiHandler>& shared) {
        std::vector<uint8_t> buffer(PAYLOAD + 1, 0);
        while (!session->stop) {
            std::fill(buffer.begin(), buffer.end(), 0);
            int n = hid_read_timeout(session->dev, buffer.data() + 1, PAYLOAD, READER_POLL_MS);
            if (n < 0) {
                session->failed = true;
                break;
            }
            if (n == 0) continue;
            std::function<void(const std::vector<uint8_t>&)> handler;
            {
                std::lock_guard lock(shared->mutex);
                handler = shared->handler;
            }
            if (handler) handler(buffer);
        }
        int expected = HidapiSession::RUNNING;
        if (!session->ending.compare_exchange_strong(expected, HidapiSession::READER_ENDED))
            close_handle(session->dev);  // the owner left it to this reader
    }

    const std::string path_, product_, vendor_, serial_;
    mutable std::mutex mutex_;
    std::shared_ptr<HidapiSession> session_;
    Thread reader_;
    const std::shared_ptr<HidapiHandler> handler_ = std::make_shared<HidapiHandler>();
};

class HidapiDeviceLayer final : public HidDeviceLayer {
public:
    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<HidDevice>> devices;
        if (HidapiRuntime::get().init_result() < 0) return devices;
        if (vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF) return devices;
        std::lock_guard api(hidapi_mutex);
        hid_device_info* list = hid_enumerate(static_cast<unsigned short>(vendor_id),
                                              static_cast<unsigned short>(product_id));
        for (auto* d = list; d; d = d->next) {
            if (!d->path) continue;
            devices.push_back(std::make_shared<HidapiDevice>(d->path, narrow(d->product_string),
                                                             narrow(d->manufacturer_string),
                                                             narrow(d->serial_number)));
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
            if (d->path) found.push_back({d->path, narrow(d->serial_number)});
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
