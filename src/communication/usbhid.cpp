#include "communication/usbhid.h"

#include <atomic>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include "communication/hid_win32.h"
#else
#include "communication/hidapi_layers.h"
#endif
#include "communication/usbhid_common.h"
#include "util/clock.h"
#include "util/console.h"

namespace usbhid {

using namespace kavrin;
using namespace kavrin::hidbridge;

std::shared_ptr<HidDeviceLayer> default_layer() {
#ifdef _WIN32
    return win32_hid_device_layer();
#else
    return hidapi_device_layer();
#endif
}

struct Hid::State {
    explicit State(std::shared_ptr<HidDeviceLayer> l) : layer(std::move(l)) {}

    std::shared_ptr<HidDeviceLayer> layer;

    // One lock covers the guard test with the hand-over of a report, and the
    // clearing and closing of the device in the receive thread's end steps.
    std::mutex guard;
    std::shared_ptr<HidDevice> device;
    bool report_handle = false;
    int outReportSize = 0;

    std::atomic<bool> running{false};
    BridgeEcho echo;
    ReceiveBuffer rx;
    const BridgeCookie cookie = hid_cookie();

    std::thread t;
    ThreadEnd thread_end;
    Pause pause;

    // _send: hands one payload to the layer as 65 values, report id first.
    void send(const Bytes& payload) {
        std::vector<uint8_t> report(1 + REPORT_SIZE, 0);
        std::copy(payload.begin(), payload.end(), report.begin() + 1);
        std::lock_guard lock(guard);
        if (!report_handle || !device) return;
        try {
            device->send_output_report(report);
        } catch (const HidTypeError&) {
            line(format("usbhid._send: TypeError %d %s", outReportSize, sequence_form(payload).c_str()));
        } catch (const std::exception&) {
            // The layer's HID errors and assertion failures drop the report.
        }
    }

    bool has_device() {
        std::lock_guard lock(guard);
        return device != nullptr;
    }

    ClaimPort port() {
        return ClaimPort{[this] { return has_device(); }, [this](const Bytes& p) { send(p); }, echo, cookie,
                         false};
    }

    // _receive_raw: element 0 is the report id, the payload follows.
    void receive_raw(const std::vector<uint8_t>& report) {
        if (report.size() < 2) return;
        dispatch_report(report.data() + 1, report.size() - 1, echo, rx);
    }

    static bool plugged(const std::shared_ptr<HidDevice>& dev) {
        try {
            return dev->is_plugged();
        } catch (const std::exception&) {
            return false;
        }
    }

    // _open: the receive thread.
    static void open(const std::shared_ptr<State>& self) {
        std::shared_ptr<HidDevice> dev;
        {
            std::lock_guard lock(self->guard);
            dev = self->device;
        }
        try {
            if (dev) {
                dev->open();
                if (dev->output_report_count() == 0) throw HidLayerError("the device offers no output report");
                {
                    std::lock_guard lock(self->guard);
                    self->outReportSize = static_cast<int>(REPORT_SIZE);
                }
                line(format("Found %s (%s), outputReportSize = %d", dev->product_name().c_str(),
                            dev->vendor_name().c_str(), static_cast<int>(REPORT_SIZE)));
                {
                    std::lock_guard lock(self->guard);
                    self->report_handle = true;
                }
                std::weak_ptr<State> weak = self;
                dev->set_raw_data_handler([weak](const std::vector<uint8_t>& report) {
                    if (auto state = weak.lock()) state->receive_raw(report);
                });
                while (self->running && plugged(dev)) {
                    self->pause.wait(0.5, [&] { return !self->running; });
                }
            }
        } catch (const std::exception&) {
            // A failed open ends the thread through the end steps below.
        }
        {
            std::lock_guard lock(self->guard);
            self->report_handle = false;
            if (self->device) {
                try {
                    self->device->set_raw_data_handler(nullptr);
                    if (self->device->is_opened()) self->device->close();
                } catch (const std::exception&) {
                }
            }
            self->device.reset();
        }
        print_disconnect_banner();
        self->thread_end.signal();
    }

    // Stops the receive thread and waits for it at most `timeout` seconds.
    void stop_thread(double timeout) {
        running = false;
        pause.notify();
        if (!t.joinable()) return;
        if (thread_end.wait(timeout)) t.join();
    }
};

Hid::Hid(std::shared_ptr<HidDeviceLayer> layer) : state_(std::make_shared<State>(std::move(layer))) {}

Hid::~Hid() {
    state_->stop_thread(1.0);
    // A thread that has not ended by now keeps the shared state alive itself.
    if (state_->t.joinable()) state_->t.detach();
}

bool Hid::connect(int vendor_id, int product_id) {
    auto& s = *state_;
    // A thread left from an earlier session has been told to stop; let it end.
    if (s.t.joinable()) {
        s.running = false;
        s.pause.notify();
        s.t.join();
    }
    std::vector<std::shared_ptr<HidDevice>> found;
    try {
        if (s.layer) found = s.layer->find_devices(vendor_id, product_id);
    } catch (const std::exception&) {
        found.clear();
    }
    if (found.empty() || !found.front()) return false;
    {
        std::lock_guard lock(s.guard);
        s.device = found.front();
        s.report_handle = false;
    }
    s.running = true;
    s.thread_end.reset();
    s.t = std::thread([self = state_] { State::open(self); });
    kavrin::sleep(0.5);
    if (get_version()) return true;
    close();
    kavrin::sleep(1.0);
    return false;
}

bool Hid::isconnected() { return state_->has_device(); }

bool Hid::get_version() { return claim(state_->port()); }

void Hid::set_baudrate(int baudrate) { set_baudrate_now(baudrate); }

void Hid::set_baudrate_now(int baudrate) {
    auto divisor = baud_divisor(baudrate);
    if (!divisor) {
        print_rate_refused(baudrate);
        return;
    }
    state_->send(baud_payload(*divisor));
}

void Hid::write(const std::string& data) {
    {
        std::lock_guard lock(state_->guard);
        if (!state_->report_handle) return;
    }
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

}  // namespace usbhid
