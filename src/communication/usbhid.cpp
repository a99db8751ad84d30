#include "communication/usbhid.h"

#include <atomic>
#include <mutex>

#ifdef _WIN32
#include "communication/win32/hid_win32.h"
#else
#include "communication/hidapi_layers.h"
#endif
#include "communication/usbhid_common.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"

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

namespace {
// How long close and connect wait for a receive thread to end. A thread
// stuck in the device layer beyond it is left behind with the old session.
constexpr double THREAD_END_LIMIT = 1.0;
}  // namespace

struct Hid::State {
    State(std::shared_ptr<HidDeviceLayer> l, const BridgeCookie& c) : layer(std::move(l)), cookie(c) {}

    std::shared_ptr<HidDeviceLayer> layer;
    std::string wanted_path;  // the device connect opens; "": the first one

    // Guards the device handle and the report flag; never held across a
    // device call that may block (a write, an open, a close).
    std::mutex guard;
    std::shared_ptr<HidDevice> device;
    bool report_handle = false;
    int outReportSize = 0;

    std::atomic<bool> running{false};
    BridgeEcho echo;
    ReceiveBuffer rx;
    const BridgeCookie cookie;
    UartSchedule uart;

    Thread t;
    ThreadEnd thread_end;
    Pause pause;

    // _send: hands one payload to the layer as 65 values, report id first.
    void send(const Bytes& payload) {
        std::vector<uint8_t> report(1 + REPORT_SIZE, 0);
        std::copy(payload.begin(), payload.end(), report.begin() + 1);
        std::shared_ptr<HidDevice> dev;
        {
            std::lock_guard lock(guard);
            if (!report_handle || !device) return;
            dev = device;
        }
        try {
            dev->send_output_report(report);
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
                // Which bridge, when several are plugged in (the direct port
                // names its port the same way).
                if (const std::string where = dev->path(); !where.empty()) line("Using bridge: " + where);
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
        std::shared_ptr<HidDevice> closing;
        {
            std::lock_guard lock(self->guard);
            self->report_handle = false;
            closing = std::move(self->device);
            self->device.reset();
        }
        if (closing) {
            try {
                closing->set_raw_data_handler(nullptr);
                if (closing->is_opened()) closing->close();
            } catch (const std::exception&) {
            }
        }
        print_disconnect_banner();
        self->thread_end.signal();
    }

    // Stops the receive thread and waits for it at most `timeout` seconds.
    void stop_thread(double timeout) {
        running = false;
        pause.notify();
        if (t.joinable()) t.join_for(timeout);
    }
};

namespace {
// The device at `path` among those found, or the first one for "".
std::shared_ptr<HidDevice> choose_found(const std::vector<std::shared_ptr<HidDevice>>& found,
                                        const std::string& path) {
    for (const auto& device : found) {
        if (device && (path.empty() || device->path() == path)) return device;
    }
    return nullptr;
}
}  // namespace

Hid::Hid(std::shared_ptr<HidDeviceLayer> layer)
    : state_(std::make_shared<State>(std::move(layer), hid_cookie())) {}

Hid::~Hid() {
    state_->stop_thread(THREAD_END_LIMIT);
    // A thread that has not ended by now keeps the shared state alive itself.
    if (state_->t.joinable()) state_->t.detach();
}

bool Hid::connect(int vendor_id, int product_id) {
    end_earlier_session(state_, THREAD_END_LIMIT,
                        [](const State& old) { return std::make_shared<State>(old.layer, old.cookie); });
    auto& s = *state_;
    std::vector<std::shared_ptr<HidDevice>> found;
    try {
        if (s.layer) found = s.layer->find_devices(vendor_id, product_id);
    } catch (const std::exception&) {
        found.clear();
    }
    auto chosen = choose_found(found, s.wanted_path);
    if (!chosen) return false;
    {
        std::lock_guard lock(s.guard);
        s.device = chosen;
        s.report_handle = false;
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
    std::vector<DeviceInfo> listed;
    try {
        if (!state_->layer) return listed;
        for (const auto& device : state_->layer->find_devices(vendor_id, product_id)) {
            if (device) listed.push_back({device->path(), device->serial_number()});
        }
    } catch (const std::exception&) {
        listed.clear();
    }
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
    state_->uart.drain_then_set(baudrate);
    state_->send(baud_payload(*divisor));
}

void Hid::write(const std::string& data) {
    {
        std::lock_guard lock(state_->guard);
        if (!state_->report_handle) return;
    }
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

}  // namespace usbhid
