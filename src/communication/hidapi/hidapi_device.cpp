#include "communication/hidapi/hidapi_device.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "util/sync.h"

namespace kavrin {

namespace {

constexpr size_t PAYLOAD = 64;
// How long close waits for the reader, and then for writes still running.
// A reader or write stuck in hidapi beyond it keeps the handle: closing it
// under a running call would pull it away.
constexpr double END_LIMIT = 1.0;

// One session of an open device: the handle and what its reader and writes
// need. The reader holds it by a shared pointer, so a reader left to end by
// itself (closed from within the handler, or stuck in hidapi past its
// second) never uses what its owner has freed.
struct HidapiSession {
    HidapiSession(std::shared_ptr<HidApi> a, HidApiDevice* d) : api(std::move(a)), dev(d) {}
    const std::shared_ptr<HidApi> api;
    HidApiDevice* const dev;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    // Who closes the handle: the owner once the reader has ended, or the
    // reader when the owner left it to end by itself.
    enum : int { RUNNING, READER_ENDED, READER_CLOSES };
    std::atomic<int> ending{RUNNING};
    std::mutex mutex;
    CondVar writes_done;
    int writes_in_flight = 0;

    // The owner lets the reader close; false when it has ended already.
    bool leave_to_reader() {
        int expected = RUNNING;
        return ending.compare_exchange_strong(expected, READER_CLOSES);
    }
    // Closes the handle once no write uses it; a write stuck beyond the
    // limit keeps it.
    void close_when_idle() {
        bool idle;
        {
            std::unique_lock lock(mutex);
            idle = writes_done.wait_for(lock, END_LIMIT, [&] { return writes_in_flight == 0; });
        }
        if (idle) api->close(dev);
    }
};

// What the device and its readers share: the handlers.
struct HidapiHandlers {
    std::mutex mutex;
    std::function<void(const std::vector<uint8_t>&)> raw;
    std::function<void()> gone;
};

class HidapiDevice final : public HidDevice {
public:
    HidapiDevice(std::shared_ptr<HidApi> api, HidapiReading reading, int vendor_id, int product_id,
                 HidApiDeviceInfo info)
        : api_(std::move(api)), reading_(reading), vendor_id_(vendor_id), product_id_(product_id),
          info_(std::move(info)) {}
    ~HidapiDevice() override { close(); }

    void open() override {
        std::lock_guard lock(mutex_);
        if (session_) return;
        // Without a path (hidapi that cannot list) the first device with the ids.
        HidApiDevice* dev = info_.path.empty()
                                ? api_->open(static_cast<uint16_t>(vendor_id_), static_cast<uint16_t>(product_id_))
                                : api_->open_path(info_.path);
        if (!dev) throw HidLayerError("cannot open " + info_.path + ": " + api_->error(nullptr));
        session_ = std::make_shared<HidapiSession>(api_, dev);
        reader_ = Thread([session = session_, handlers = handlers_, reading = reading_] {
            read_loop(session, handlers, reading);
        });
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
        // One stuck in hidapi beyond the limit is left to close the handle
        // itself when it returns.
        if (reader.joinable() && !reader.join_for(END_LIMIT)) {
            if (session->leave_to_reader()) {
                reader.detach();
                return;
            }
            reader.join();  // it ended just now
        }
        session->close_when_idle();
    }

    bool is_opened() const override {
        std::lock_guard lock(mutex_);
        return session_ != nullptr;
    }

    size_t output_report_count() const override { return 1; }

    void send_output_report(const std::vector<uint8_t>& report) override {
        std::shared_ptr<HidapiSession> session;
        {
            std::lock_guard lock(mutex_);
            if (!session_) throw HidLayerError("device not open");
            session = session_;
            std::lock_guard writes(session->mutex);
            ++session->writes_in_flight;
        }
        // The write runs without a lock: it never holds up the reader or close.
        const bool failed = session->api->write(session->dev, report.data(), report.size()) < 0;
        const std::string error = failed ? session->api->error(session->dev) : std::string();
        {
            std::lock_guard writes(session->mutex);
            --session->writes_in_flight;
        }
        session->writes_done.notify_all();
        if (failed) throw HidLayerError(error);
    }

    std::string product_name() const override { return info_.product; }
    std::string vendor_name() const override { return info_.manufacturer; }
    std::string path() const override { return info_.path; }
    std::string serial_number() const override { return info_.serial_number; }

    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lock(handlers_->mutex);
        handlers_->raw = std::move(handler);
    }

    void set_gone_handler(std::function<void()> gone) override {
        std::lock_guard lock(handlers_->mutex);
        handlers_->gone = std::move(gone);
    }

    bool is_plugged() const override {
        {
            std::lock_guard lock(mutex_);
            if (session_) return !session_->failed;
        }
        auto listed = api_->enumerate(static_cast<uint16_t>(vendor_id_), static_cast<uint16_t>(product_id_));
        return listed && std::any_of(listed->begin(), listed->end(),
                                     [&](const HidApiDeviceInfo& d) { return d.path == info_.path; });
    }

private:
    static void read_loop(const std::shared_ptr<HidapiSession>& session, const std::shared_ptr<HidapiHandlers>& handlers,
                          HidapiReading reading) {
        std::vector<uint8_t> buffer(PAYLOAD + 1, 0);
        while (!session->stop) {
            std::fill(buffer.begin(), buffer.end(), 0);
            const int n = session->api->read_timeout(session->dev, buffer.data() + 1, PAYLOAD, reading.poll_ms);
            if (n < 0) {
                session->failed = true;
                break;
            }
            if (n == 0) continue;
            std::function<void(const std::vector<uint8_t>&)> handler;
            {
                std::lock_guard lock(handlers->mutex);
                handler = handlers->raw;
            }
            if (!handler) continue;
            if (reading.zero_fill) {
                handler(buffer);
            } else {
                handler(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 1 + std::min<int>(n, PAYLOAD)));
            }
        }
        if (session->failed) {
            std::function<void()> gone;
            {
                std::lock_guard lock(handlers->mutex);
                gone = handlers->gone;
            }
            if (gone) gone();
        }
        int expected = HidapiSession::RUNNING;
        if (!session->ending.compare_exchange_strong(expected, HidapiSession::READER_ENDED))
            session->close_when_idle();  // the owner left it to this reader
    }

    const std::shared_ptr<HidApi> api_;
    const HidapiReading reading_;
    const int vendor_id_, product_id_;
    const HidApiDeviceInfo info_;
    mutable std::mutex mutex_;
    std::shared_ptr<HidapiSession> session_;
    Thread reader_;
    const std::shared_ptr<HidapiHandlers> handlers_ = std::make_shared<HidapiHandlers>();
};

class HidapiLayer final : public HidDeviceLayer {
public:
    HidapiLayer(std::shared_ptr<HidApi> api, HidapiReading reading) : api_(std::move(api)), reading_(reading) {}

    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<HidDevice>> devices;
        if (!api_ || api_->init() < 0) return devices;
        if (vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF) return devices;
        auto listed = api_->enumerate(static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id));
        if (!listed) {
            // These calls cannot list: only the first device is offered.
            listed = std::vector<HidApiDeviceInfo>{HidApiDeviceInfo{}};
        }
        for (auto& info : *listed) {
            devices.push_back(std::make_shared<HidapiDevice>(api_, reading_, vendor_id, product_id, std::move(info)));
        }
        return devices;
    }

private:
    const std::shared_ptr<HidApi> api_;
    const HidapiReading reading_;
};

}  // namespace

std::shared_ptr<HidDeviceLayer> hidapi_layer(std::shared_ptr<HidApi> api, HidapiReading reading) {
    return std::make_shared<HidapiLayer>(std::move(api), reading);
}

}  // namespace kavrin
