#include "communication/bridge_link.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"

namespace kavrin::hidbridge {

// The claim and release steps, the same in both variants.
struct ClaimPort {
    std::function<bool()> has_device;
    std::function<void(const Bytes&)> send;
    BridgeEcho& echo;
    const BridgeCookie& cookie;
    bool print_received_cookie;  // the hidapi variant's "Received cookie:" line
};
bool claim(const ClaimPort& port);
void release(const ClaimPort& port);

// Sleeps `seconds` of clock time, looking at the cut every 0.02 s; false
// when it was cut short.
bool cuttable_sleep(double seconds);

// When the bytes handed to the bridge have left its UART: each takes 10
// bits at the rate set. The bridge sets a new rate the moment the request
// arrives, so bytes still waiting would leave at the new rate and arrive
// garbled; a rate change waits for this first.
class UartSchedule {
public:
    static constexpr int POWER_ON_BAUD = 9600;
    void wrote(size_t bytes);
    // Sleeps until what was written has left, then counts at `baudrate`.
    void drain_then_set(int baudrate);

private:
    std::mutex mutex_;
    int baud_ = POWER_ON_BAUD;
    double sent_by_ = 0;
};

// Signals the end of a receive thread so close can wait for it with a limit.
class ThreadEnd {
public:
    void reset();
    void signal();
    // True when the thread ended within `timeout` clock seconds.
    bool wait(double timeout);
    bool ended() const;

private:
    mutable std::mutex mutex_;
    CondVar cv_;
    bool ended_ = true;
};

// An interruptible pause for receive threads: sleeps `seconds` of the clock
// unless `stop` becomes true (after notify()).
class Pause {
public:
    void wait(double seconds, const std::function<bool()>& stop);
    void notify();

private:
    std::mutex mutex_;
    CondVar cv_;
};


std::optional<uint16_t> baud_divisor(int baudrate) {
    if (baudrate < 0) return std::nullopt;
    double divisor = std::floor(12000000.0 / (static_cast<double>(baudrate) + 1.0) + 0.5);
    if (divisor < 1.0 || divisor > 65535.0) return std::nullopt;
    return static_cast<uint16_t>(divisor);
}

Bytes baud_payload(uint16_t divisor) {
    return {SET_BAUD, static_cast<uint8_t>(divisor / 256), static_cast<uint8_t>(divisor % 256)};
}

Bytes version_request() { return {VERSION}; }

Bytes cookie_payload(const BridgeCookie& cookie) {
    return {COOKIE, cookie[0], cookie[1], cookie[2], cookie[3]};
}

std::vector<Bytes> data_payloads(const std::string& text) {
    std::vector<Bytes> payloads;
    size_t pos = 0;
    do {
        size_t n = std::min(DATA_PER_REPORT, text.size() - pos);
        Bytes payload{static_cast<uint8_t>(n)};
        payload.insert(payload.end(), text.begin() + pos, text.begin() + pos + n);
        payloads.push_back(std::move(payload));
        pos += n;
    } while (pos < text.size());
    return payloads;
}

std::string cookie_form(const BridgeCookie& cookie) {
    return format("(%u, %u, %u, %u)", cookie[0], cookie[1], cookie[2], cookie[3]);
}

void print_disconnect_banner() {
    out("\n\n\n ************** Sensor was disconnected **************\n\n\n\n");
}

void print_rate_refused(int baudrate) {
    line(format("set_baudrate: %d baud is outside what the bridge can be set to (%d to %d); nothing sent.",
                baudrate, MIN_BAUD, 23999999));
}

std::string ReceiveBuffer::read(size_t length, double timeout) {
    const double stop = now() + timeout;
    while (rx_string_.size() < length) {
        // What has arrived already is taken whatever the time: only the wait
        // for more ends at the time-out (a thread held up past it, or a
        // flush with a short time-out, must not leave received bytes behind).
        auto chunk = rx_queue_.try_take();
        if (!chunk) {
            const double left = stop - now();
            if (left <= 0) break;
            chunk = rx_queue_.take(left);
            if (!chunk) break;
        }
        rx_string_ += *chunk;
    }
    if (rx_string_.size() > length) {
        std::string result = rx_string_.substr(0, length);
        rx_string_.erase(0, length);
        return result;
    }
    return std::exchange(rx_string_, {});
}

std::pair<int, int> BridgeEcho::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void BridgeEcho::set_version(int major, int minor) {
    std::lock_guard lock(mutex_);
    version_ = {major, minor};
}

BridgeCookie BridgeEcho::received_cookie() const {
    std::lock_guard lock(mutex_);
    return received_cookie_;
}

void BridgeEcho::set_received_cookie(const BridgeCookie& cookie) {
    std::lock_guard lock(mutex_);
    received_cookie_ = cookie;
}

void dispatch_report(const uint8_t* payload, size_t size, BridgeEcho& echo, ReceiveBuffer& rx) {
    if (size == 0) return;
    uint8_t kind = payload[0];
    if (kind == OVERRUN) {
        // The lost bytes are the unit's: shown as every other unit byte is.
        line("Buffer overrun!! " + shown_text(std::string_view(reinterpret_cast<const char*>(payload + 1), size - 1)));
        rx.note_overrun();  // the reader of the stream learns that bytes are missing
    } else if (kind == VERSION) {
        if (size >= 3) echo.set_version(payload[1], payload[2]);
    } else if (kind == COOKIE) {
        if (size >= 5) echo.set_received_cookie({payload[1], payload[2], payload[3], payload[4]});
    } else if (kind <= 63) {
        size_t n = std::min<size_t>(kind, size - 1);
        rx.put(std::string(payload + 1, payload + 1 + n));
    }
}

namespace {
std::atomic<WaitCut> wait_cut{nullptr};
// How often a cuttable wait looks at the cut.
constexpr double CUT_POLL = 0.02;
}  // namespace

void set_wait_cut(WaitCut cut) { wait_cut = cut; }

bool cuttable_sleep(double seconds) {
    // Without a cut the wait is one sleep, as it always was.
    if (!wait_cut.load()) {
        sleep(seconds);
        return true;
    }
    const double end = now() + seconds;
    for (;;) {
        const WaitCut cut = wait_cut;
        if (cut && cut()) return false;
        const double left = end - now();
        if (left <= 0) return true;
        sleep(std::min(left, CUT_POLL));
    }
}

bool claim(const ClaimPort& port) {
    if (!port.has_device()) return false;
    port.send(version_request());
    for (int i = 0; i < 10; ++i) {
        if (!cuttable_sleep(0.1)) return false;
        if (port.echo.version() != std::pair{0, 0}) break;
    }
    auto [major, minor] = port.echo.version();
    line(format("USB/RS232 version: %d.%d", major, minor));
    for (int i = 0; i < 10; ++i) {
        port.send(cookie_payload(port.cookie));
        if (!cuttable_sleep(0.2)) return false;
        if (!is_zero(port.echo.received_cookie())) {
            if (port.print_received_cookie) line("Received cookie: " + cookie_form(port.cookie));
            break;
        }
        line("Waiting for cookie");
    }
    BridgeCookie received = port.echo.received_cookie();
    if (received != port.cookie) {
        line(format("get_version: received other cookie: %s!=%s", cookie_form(port.cookie).c_str(),
                    cookie_form(received).c_str()));
        return false;
    }
    return true;
}

void release(const ClaimPort& port) {
    if (port.echo.received_cookie() != port.cookie) return;
    port.send(cookie_payload(port.cookie));
    line("usbhid: released the cookie.");
    port.echo.set_received_cookie({});
    cuttable_sleep(0.1);
}

void UartSchedule::wrote(size_t bytes) {
    std::lock_guard lock(mutex_);
    sent_by_ = std::max(sent_by_, now()) + static_cast<double>(bytes) * 10.0 / baud_;
}

void UartSchedule::drain_then_set(int baudrate) {
    double ahead;
    {
        std::lock_guard lock(mutex_);
        ahead = sent_by_ - now();
    }
    if (ahead > 0) sleep(ahead);
    std::lock_guard lock(mutex_);
    if (baudrate > 0) baud_ = baudrate;
}

void ThreadEnd::reset() {
    std::lock_guard lock(mutex_);
    ended_ = false;
}

void ThreadEnd::signal() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

bool ThreadEnd::wait(double timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool ThreadEnd::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void Pause::wait(double seconds, const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, seconds, stop);
}

void Pause::notify() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

// ---- The link -----------------------------------------------------------

namespace {
// How long close and connect wait for a receive thread to end. A thread
// stuck in the device layer beyond it is left behind with the old session.
constexpr double THREAD_END_LIMIT = 1.0;
// hidapi's own way: anything shorter than this is not a whole report.
constexpr size_t MIN_HIDAPI_REPORT = 63;
}  // namespace

struct Link::State {
    State(std::shared_ptr<HidDeviceLayer> l, const BridgeCookie& c, Flavour f)
        : layer(std::move(l)), cookie(c), flavour(f), hidapi(f == Flavour::hidapi) {}

    std::shared_ptr<HidDeviceLayer> layer;
    std::string wanted_path;  // the device connect opens; "": the first one

    // Guards the device handle and the report flag; never held across a
    // device call that may block (a write, an open, a close).
    std::mutex guard;
    std::shared_ptr<HidDevice> device;
    bool report_handle = false;
    int outReportSize = 0;

    std::atomic<bool> running{false};
    std::atomic<bool> gone{false};  // the layer told that the device went
    BridgeEcho echo;
    ReceiveBuffer rx;
    const BridgeCookie cookie;
    const Flavour flavour;
    const bool hidapi;
    UartSchedule uart;

    Thread t;
    ThreadEnd thread_end;
    Pause pause;

    // _send: one payload in the flavour's form.
    void send(const Bytes& payload) {
        std::vector<uint8_t> report;
        if (hidapi) {
            report = payload;
        } else {
            report.assign(1 + REPORT_SIZE, 0);
            std::copy(payload.begin(), payload.end(), report.begin() + 1);
        }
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
        } catch (const HidLayerError& e) {
            // The device layer drops the report without a word; hidapi's
            // failed write is shown.
            if (hidapi) line(format("usbhid._send: %s data=%s", e.what(), sequence_form(payload).c_str()));
        } catch (const std::exception&) {
            // Assertion failures of the layer drop the report.
        }
    }

    bool has_device() {
        std::lock_guard lock(guard);
        return device != nullptr;
    }

    ClaimPort port() {
        return ClaimPort{[this] { return has_device(); }, [this](const Bytes& p) { send(p); }, echo, cookie, hidapi};
    }

    // _receive_raw: element 0 is the report id, the payload follows.
    void receive_raw(const std::vector<uint8_t>& report) {
        if (report.size() < 1 + (hidapi ? MIN_HIDAPI_REPORT : 1)) return;
        dispatch_report(report.data() + 1, report.size() - 1, echo, rx);
    }

    // Reports and the device's going reach this session, on whatever
    // thread the layer calls; what they print carries the console tag of
    // the worker that connected.
    static void listen(const std::shared_ptr<State>& self, const std::shared_ptr<HidDevice>& dev) {
        std::weak_ptr<State> weak = self;
        dev->set_raw_data_handler([weak, tag = console_tag()](const std::vector<uint8_t>& report) {
            auto state = weak.lock();
            if (!state) return;
            if (tag.empty()) return state->receive_raw(report);
            ConsoleTag scope(tag);
            state->receive_raw(report);
        });
        dev->set_gone_handler([weak] {
            if (auto state = weak.lock()) {
                state->gone = true;
                state->pause.notify();
            }
        });
    }

    static bool plugged(const std::shared_ptr<HidDevice>& dev) {
        try {
            return dev->is_plugged();
        } catch (const std::exception&) {
            return false;
        }
    }

    // The device layer's way: the receive thread opens the device.
    static void open_here(const std::shared_ptr<State>& self, const std::shared_ptr<HidDevice>& dev) {
        dev->open();
        if (dev->output_report_count() == 0) throw HidLayerError("the device offers no output report");
        {
            std::lock_guard lock(self->guard);
            self->outReportSize = static_cast<int>(REPORT_SIZE);
        }
        line(format("Found %s (%s), outputReportSize = %d", dev->product_name().c_str(), dev->vendor_name().c_str(),
                    static_cast<int>(REPORT_SIZE)));
        // Which bridge, when several are plugged in (the direct port names
        // its port the same way).
        if (const std::string where = dev->path(); !where.empty()) line("Using bridge: " + where);
        {
            std::lock_guard lock(self->guard);
            self->report_handle = true;
        }
        listen(self, dev);
    }

    // _open: the receive thread. It lasts while the device is there, then
    // closes it and says so.
    static void open(const std::shared_ptr<State>& self) {
        std::shared_ptr<HidDevice> dev;
        {
            std::lock_guard lock(self->guard);
            dev = self->device;
        }
        try {
            if (dev) {
                if (!self->hidapi) open_here(self, dev);
                while (self->running && !self->gone && plugged(dev)) {
                    self->pause.wait(0.5, [&] { return !self->running || self->gone; });
                }
            }
        } catch (const std::exception&) {
            // A failed open ends the thread through the end steps below.
        }
        if (self->hidapi) print_disconnect_banner();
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
                closing->set_gone_handler(nullptr);
                if (closing->is_opened()) closing->close();
            } catch (const std::exception&) {
            }
        }
        if (!self->hidapi) print_disconnect_banner();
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

// Lets the receive thread of an earlier session end, within the limit. One
// stuck in the device layer keeps that session's state to itself: the link
// goes on with a fresh state for the same layer, cookie and device asked for.
void end_earlier_session(std::shared_ptr<Link::State>& state) {
    if (!state->t.joinable()) return;
    state->stop_thread(THREAD_END_LIMIT);
    if (!state->t.joinable()) return;
    state->t.detach();
    auto next = std::make_shared<Link::State>(state->layer, state->cookie, state->flavour);
    next->wanted_path = state->wanted_path;
    state = std::move(next);
}
}  // namespace

Link::Link(std::shared_ptr<HidDeviceLayer> layer, Flavour flavour)
    : state_(std::make_shared<State>(std::move(layer), hid_cookie(), flavour)) {}

Link::~Link() {
    state_->stop_thread(THREAD_END_LIMIT);
    // A thread that has not ended by now keeps the shared state alive itself.
    if (state_->t.joinable()) state_->t.detach();
}

bool Link::connect(int vendor_id, int product_id) {
    end_earlier_session(state_);
    auto& s = *state_;
    std::vector<std::shared_ptr<HidDevice>> found;
    try {
        if (s.layer) found = s.layer->find_devices(vendor_id, product_id);
    } catch (const std::exception&) {
        found.clear();
    }
    auto chosen = choose_found(found, s.wanted_path);
    if (!chosen) return false;
    s.gone = false;
    if (s.hidapi) {
        // hidapi's way: the device opens here, and reads from the start.
        State::listen(state_, chosen);
        try {
            chosen->open();
        } catch (const std::exception&) {
            return false;
        }
    }
    {
        std::lock_guard lock(s.guard);
        s.device = chosen;
        s.report_handle = s.hidapi;
    }
    s.running = true;
    s.thread_end.reset();
    s.t = Thread(with_console_tag([self = state_] { State::open(self); }));
    if (cuttable_sleep(0.5) && get_version()) return true;
    close();
    cuttable_sleep(1.0);
    return false;
}

bool Link::isconnected() { return state_->has_device(); }

std::optional<std::vector<DeviceInfo>> Link::devices(int vendor_id, int product_id) {
    std::vector<DeviceInfo> listed;
    try {
        if (!state_->layer) return listed;
        for (const auto& device : state_->layer->find_devices(vendor_id, product_id)) {
            if (!device) continue;
            // hidapi calls that cannot list offer only the first device, with no path.
            if (state_->hidapi && device->path().empty()) return std::nullopt;
            listed.push_back({device->path(), device->serial_number()});
        }
    } catch (const std::exception&) {
        listed.clear();
    }
    return listed;
}

void Link::choose_device(const std::string& path) { state_->wanted_path = path; }

bool Link::get_version() { return claim(state_->port()); }

void Link::set_baudrate(int baudrate) { set_baudrate_now(baudrate); }

void Link::set_baudrate_now(int baudrate) {
    auto divisor = baud_divisor(baudrate);
    if (!divisor) {
        print_rate_refused(baudrate);
        return;
    }
    const Bytes payload = baud_payload(*divisor);
    if (state_->hidapi) line(format("Baudrate: %d %s", baudrate, sequence_form(payload).c_str()));
    state_->uart.drain_then_set(baudrate);
    state_->send(payload);
}

void Link::write(const std::string& data) {
    {
        std::lock_guard lock(state_->guard);
        if (!state_->report_handle) return;
    }
    for (const auto& payload : data_payloads(data)) state_->send(payload);
    state_->uart.wrote(data.size());
}

std::string Link::read(size_t length, double timeout) { return state_->rx.read(length, timeout); }

void Link::release() { hidbridge::release(state_->port()); }

void Link::close() {
    release();
    state_->stop_thread(THREAD_END_LIMIT);
}

size_t Link::overruns() const { return state_->rx.overruns(); }

std::pair<int, int> Link::version() const { return state_->echo.version(); }
BridgeCookie Link::received_cookie() const { return state_->echo.received_cookie(); }
BridgeCookie Link::cookie() const { return state_->cookie; }

}  // namespace kavrin::hidbridge
