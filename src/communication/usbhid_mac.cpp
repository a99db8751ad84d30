#include "communication/usbhid_mac.h"

#include <atomic>
#include <mutex>

#include "communication/hidapi/hidapi_layers.h"
#include "communication/usbhid_common.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"

namespace usbhid_mac {

using namespace kavrin;
using namespace kavrin::hidbridge;

std::shared_ptr<HidApi> default_api() { return hidapi_api(); }

namespace {
constexpr int READ_TIMEOUT_MS = 500;
// hidapi hands back the payload itself; anything shorter than this is not a
// whole report and is ignored.
constexpr int MIN_REPORT = 63;
// How long close and connect wait for a receive thread to end, and the end
// steps for writes still running. A thread or write stuck in hidapi beyond
// it is left behind with the old session.
constexpr double THREAD_END_LIMIT = 1.0;
}  // namespace

struct Hid::State {
    State(std::shared_ptr<HidApi> a, const BridgeCookie& c) : api(std::move(a)), cookie(c) {}

    std::shared_ptr<HidApi> api;
    std::string wanted_path;  // the device connect opens; "": the first one

    // Guards the device handle and the count of writes in progress; never
    // held across a hidapi call that may block. Only the receive thread
    // closes the device, once no write uses it.
    std::mutex guard;
    CondVar writes_done;
    HidApiDevice* device = nullptr;
    int writes_in_flight = 0;

    std::atomic<bool> running{false};
    BridgeEcho echo;
    ReceiveBuffer rx;
    const BridgeCookie cookie;
    UartSchedule uart;

    Thread t;
    ThreadEnd thread_end;

    // _send: the payload alone, byte 0 first.
    void send(const Bytes& payload) {
        HidApiDevice* dev;
        {
            std::lock_guard lock(guard);
            if (!device) return;
            dev = device;
            ++writes_in_flight;
        }
        const bool failed = api->write(dev, payload.data(), payload.size()) < 0;
        const std::string error = failed ? api->error(dev) : std::string();
        {
            std::lock_guard lock(guard);
            --writes_in_flight;
        }
        writes_done.notify_all();
        if (failed) {
            line(format("usbhid._send: %s data=%s", error.c_str(), sequence_form(payload).c_str()));
        }
    }

    bool has_device() {
        std::lock_guard lock(guard);
        return device != nullptr;
    }

    ClaimPort port() {
        return ClaimPort{[this] { return has_device(); }, [this](const Bytes& p) { send(p); }, echo, cookie, true};
    }

    void receive_raw(const uint8_t* data, int size) {
        if (size < MIN_REPORT) return;
        dispatch_report(data, static_cast<size_t>(size), echo, rx);
    }

    // _open: the receive thread. Only this thread closes the device, so the
    // read itself runs without the lock and never holds up a write.
    static void open(const std::shared_ptr<State>& self) {
        uint8_t buffer[REPORT_SIZE];
        while (self->running) {
            HidApiDevice* dev;
            {
                std::lock_guard lock(self->guard);
                dev = self->device;
            }
            if (!dev) break;
            int n = self->api->read_timeout(dev, buffer, sizeof buffer, READ_TIMEOUT_MS);
            if (n < 0) break;
            self->receive_raw(buffer, std::min<int>(n, static_cast<int>(sizeof buffer)));
        }
        print_disconnect_banner();
        HidApiDevice* closing;
        bool idle;
        {
            std::unique_lock lock(self->guard);
            closing = self->device;
            self->device = nullptr;  // no new write starts
            idle = self->writes_done.wait_for(lock, THREAD_END_LIMIT, [&] { return self->writes_in_flight == 0; });
        }
        // A write stuck in hidapi keeps its handle: closing it under the
        // write would pull it away from a running call.
        if (closing && idle) self->api->close(closing);
        self->thread_end.signal();
    }

    void stop_thread(double timeout) {
        running = false;
        if (t.joinable()) t.join_for(timeout);
    }
};

Hid::Hid(std::shared_ptr<HidApi> api) : state_(std::make_shared<State>(std::move(api), hid_cookie())) {}

Hid::~Hid() {
    state_->stop_thread(THREAD_END_LIMIT);
    // A thread that has not ended by now keeps the shared state alive itself.
    if (state_->t.joinable()) state_->t.detach();
}

bool Hid::connect(int vendor_id, int product_id) {
    end_earlier_session(state_, THREAD_END_LIMIT,
                        [](const State& old) { return std::make_shared<State>(old.api, old.cookie); });
    auto& s = *state_;
    if (!s.api || vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF) return false;
    HidApiDevice* dev = s.wanted_path.empty()
                            ? s.api->open(static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id))
                            : s.api->open_path(s.wanted_path);
    if (!dev) return false;
    {
        std::lock_guard lock(s.guard);
        s.device = dev;
    }
    s.running = true;
    s.thread_end.reset();
    s.t = Thread(with_console_tag([self = state_] { State::open(self); }));
    if (hidbridge::cuttable_sleep(0.5) && get_version()) return true;
    close();
    hidbridge::cuttable_sleep(1.0);
    return false;
}

bool Hid::isconnected() { return state_->has_device(); }

std::optional<std::vector<DeviceInfo>> Hid::devices(int vendor_id, int product_id) {
    if (!state_->api || vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF)
        return std::vector<DeviceInfo>{};
    auto found = state_->api->enumerate(static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id));
    if (!found) return std::nullopt;
    std::vector<DeviceInfo> listed;
    for (const auto& device : *found) listed.push_back({device.path, device.serial_number});
    return listed;
}

void Hid::choose_device(const std::string& path) { state_->wanted_path = path; }

bool Hid::get_version() { return claim(state_->port()); }

void Hid::set_baudrate(int baudrate) { set_baudrate_now(baudrate); }

void Hid::set_baudrate_now(int baudrate) {
    auto divisor = baud_divisor(baudrate);
    if (!divisor) {
        print_rate_refused(baudrate);
        return;
    }
    Bytes payload = baud_payload(*divisor);
    line(format("Baudrate: %d %s", baudrate, sequence_form(payload).c_str()));
    state_->uart.drain_then_set(baudrate);
    state_->send(payload);
}

void Hid::write(const std::string& data) {
    if (!state_->has_device()) return;
    for (const auto& payload : data_payloads(data)) state_->send(payload);
    state_->uart.wrote(data.size());
}

std::string Hid::read(size_t length, double timeout) { return state_->rx.read(length, timeout); }

void Hid::release() { hidbridge::release(state_->port()); }

void Hid::close() {
    release();
    state_->stop_thread(THREAD_END_LIMIT);
}

std::pair<int, int> Hid::version() const { return state_->echo.version(); }
std::array<uint8_t, 4> Hid::received_cookie() const { return state_->echo.received_cookie(); }
std::array<uint8_t, 4> Hid::cookie() const { return state_->cookie; }

}  // namespace usbhid_mac
