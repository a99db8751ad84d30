#include "communication/usbhid_mac.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "communication/hidapi_layers.h"
#include "communication/usbhid_common.h"
#include "util/clock.h"
#include "util/console.h"

namespace usbhid_mac {

using namespace kavrin;
using namespace kavrin::hidbridge;

std::shared_ptr<HidApi> default_api() { return hidapi_api(); }

namespace {
constexpr int READ_TIMEOUT_MS = 500;
// hidapi hands back the payload itself; anything shorter than this is not a
// whole report and is ignored.
constexpr int MIN_REPORT = 63;
}  // namespace

struct Hid::State {
    explicit State(std::shared_ptr<HidApi> a) : api(std::move(a)) {}

    std::shared_ptr<HidApi> api;
    std::string wanted_path;  // the device connect opens; "": the first one

    // One lock covers the guard test with the hand-over of a report, and the
    // closing and clearing of the device in the receive thread's end steps.
    std::mutex guard;
    HidApiDevice* device = nullptr;

    std::atomic<bool> running{false};
    BridgeEcho echo;
    ReceiveBuffer rx;
    const BridgeCookie cookie = hid_cookie();

    std::thread t;
    ThreadEnd thread_end;

    // _send: the payload alone, byte 0 first.
    void send(const Bytes& payload) {
        std::lock_guard lock(guard);
        if (!device) return;
        if (api->write(device, payload.data(), payload.size()) < 0) {
            line(format("usbhid._send: %s data=%s", api->error(device).c_str(), sequence_form(payload).c_str()));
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
        {
            std::lock_guard lock(self->guard);
            if (self->device) self->api->close(self->device);
            self->device = nullptr;
        }
        self->thread_end.signal();
    }

    void stop_thread(double timeout) {
        running = false;
        if (!t.joinable()) return;
        if (thread_end.wait(timeout)) t.join();
    }
};

Hid::Hid(std::shared_ptr<HidApi> api) : state_(std::make_shared<State>(std::move(api))) {}

Hid::~Hid() {
    state_->stop_thread(1.0);
    // A thread that has not ended by now keeps the shared state alive itself.
    if (state_->t.joinable()) state_->t.detach();
}

bool Hid::connect(int vendor_id, int product_id) {
    auto& s = *state_;
    if (s.t.joinable()) {  // a thread left from an earlier session: let it end
        s.running = false;
        s.t.join();
    }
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
    s.t = std::thread(with_console_tag([self = state_] { State::open(self); }));
    kavrin::sleep(0.5);
    if (get_version()) return true;
    close();
    kavrin::sleep(1.0);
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
    state_->send(payload);
}

void Hid::write(const std::string& data) {
    if (!state_->has_device()) return;
    for (const auto& payload : data_payloads(data)) state_->send(payload);
}

std::string Hid::read(size_t length, double timeout) { return state_->rx.read(length, timeout); }

void Hid::release() { hidbridge::release(state_->port()); }

void Hid::close() {
    release();
    state_->stop_thread(1.0);
}

std::pair<int, int> Hid::version() const { return state_->echo.version(); }
std::array<uint8_t, 4> Hid::received_cookie() const { return state_->echo.received_cookie(); }
std::array<uint8_t, 4> Hid::cookie() const { return state_->cookie; }

}  // namespace usbhid_mac
