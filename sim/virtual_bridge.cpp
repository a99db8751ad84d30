#include "sim/virtual_bridge.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "sim/timeline.h"
#include "util/clock.h"
#include "util/sync.h"

namespace kavrin::sim {

namespace {

constexpr uint8_t SET_BAUD = 0xF0;
constexpr uint8_t VERSION = 0xF1;
constexpr uint8_t COOKIE = 0xF2;
constexpr uint8_t OVERRUN = 0xFF;
constexpr size_t MAX_HOST_DATA = 62;  // count of a host data report
constexpr size_t MAX_UNIT_DATA = 63;  // count of a data report to the host
// Paced mode: host-to-unit bytes the bridge buffers before it holds off the
// host's next report, and the shortest gap between two reports.
constexpr size_t UART_TX_BUFFER = 64;
// Host-to-unit bytes the UART puts on the line as one burst (one event).
constexpr size_t UART_BURST = 64;
constexpr double REPORT_INTERVAL = 0.001;
// A host that holds the hidapi face open but has not asked it for a report
// for this long has stopped reading (the device layer face reads while a
// handler is set).
constexpr double READ_GRACE = 2.0;
constexpr uint8_t CORRUPTION = 0x5A;

// The rate the divisor gives, or the common rate it stands for when that
// lies within 3 % (4800 gives divisor 2499, which maps back to 4801).
int rate_from_divisor(uint16_t divisor) {
    static const int common[] = {300,   600,   1200,   2400,   4800,   9600,   14400,  19200,   28800, 38400,
                                 57600, 76800, 115200, 230400, 250000, 460800, 500000, 921600, 1000000};
    double rate = 12e6 / divisor - 1.0;
    int best = static_cast<int>(std::lround(rate));
    double best_error = 0.03;
    for (int c : common) {
        double error = std::fabs(rate - c) / c;
        if (error <= best_error) {
            best = c;
            best_error = error;
        }
    }
    return best;
}

size_t index(Direction d) { return d == Direction::to_unit ? 0 : 1; }

struct Outgoing {
    Bytes payload;
    bool zero_fill = true;  // false for injected raw reports
};

// One entry of the UART's send queue: a byte, or a rate change that takes
// effect once the bytes queued before it have gone out.
struct UartItem {
    uint8_t byte = 0;
    int new_rate = 0;    // > 0: a rate change, not a byte
    double queued = 0;   // when the byte reached the UART
};

struct ApiHandle {
    uint64_t generation;
    std::string error;
};

}  // namespace

class BridgeDeviceHandle;

struct VirtualBridge::Core {
    mutable std::mutex m;
    CondVar cv;
    bool stop = false;
    bool plugged = false;
    uint64_t generation = 0;
    UnitSide* unit = nullptr;
    int major = 1, minor = 3;
    std::string path = "sim-hidraw0";
    std::string serial = "KV000001";
    bool paced = true;
    Leniency leniency = Leniency::from_environment();
    int baud = POWER_ON_BAUD;
    // When the UART's rate changed, and to what: a byte still waiting to go
    // out when a change arrives leaves at the new rate.
    std::deque<std::pair<double, int>> rate_changes;
    double uart_free = 0;  // when the UART's line is free (paced)
    std::optional<Cookie> holder;
    std::optional<Cookie> other_host;

    std::deque<UartItem> to_unit;
    std::deque<Outgoing> replies;  // version and cookie answers, injected reports
    std::deque<uint8_t> host_data;
    // Bytes lost while the host-bound buffer was full; the overrun report
    // follows the `overrun_after` bytes that came before the loss.
    Bytes lost;
    bool overrun = false;
    size_t overrun_after = 0;

    size_t corrupt[2] = {0, 0};
    size_t drop[2] = {0, 0};
    std::optional<size_t> unplug_countdown[2];

    std::vector<HostReport> record;
    std::vector<BridgeDeviceHandle*> push_handles;
    std::map<const void*, std::shared_ptr<ApiHandle>> api_handles;

    int deliveries_in_flight = 0;
    bool unit_call_in_flight = false;
    std::thread::id host_thread_id, unit_thread_id;
    // Paced mode: the schedules of the two UART directions and of the
    // reports each way.
    Timeline uart_tx, uart_rx, reports_out, reports_in;
    // hidapi reads in progress, and when the last one ended.
    int api_reads = 0;
    double api_read_end = -std::numeric_limits<double>::infinity();

    Thread unit_thread, host_thread;

    // The rate in force at `t` (strict rate changes).
    int rate_at(double t) const {
        int rate = rate_changes.empty() ? baud : rate_changes.front().second;
        for (const auto& [when, r] : rate_changes) {
            if (when > t) break;
            rate = r;
        }
        return rate;
    }
    void forget_rates_before(double t) {
        while (rate_changes.size() > 1 && rate_changes[1].first <= t) rate_changes.pop_front();
    }

    bool alive(uint64_t gen) const { return plugged && !stop && gen == generation; }

    bool has_report() const { return !replies.empty() || overrun || !host_data.empty(); }
    bool has_push_reader() const;
    // The host takes reports: a handler is set on an open device, or the
    // hidapi face is being read.
    bool host_reading() const {
        return has_push_reader() || api_reads > 0 ||
               (!api_handles.empty() && now() - api_read_end <= READ_GRACE);
    }

    // In paced mode, the start of the next report's slot on `line` once it
    // has come (lock held on entry and on return; it is let go while
    // waiting); now when unpaced.
    double report_slot(std::unique_lock<std::mutex>& lk, Timeline& line) {
        while (true) {
            double t = now();
            double start = line.next_start(t);
            if (!paced || stop || start <= t) return paced ? start : t;
            lk.unlock();
            Timeline::sleep_until(start);
            lk.lock();
        }
    }
    // The report in the slot starting at `start` has passed.
    void report_passed(Timeline& line, double start) {
        if (!paced) return;
        line.book(start, REPORT_INTERVAL);
        line.came_back(now());
    }

    // A report from the host, as the bridge firmware handles it. False when
    // the handle no longer reaches a plugged bridge.
    bool accept_from_host(bool hidapi, Bytes raw, const uint8_t* payload_data, size_t payload_size,
                          uint64_t gen) {
        // The write completes when the bridge takes the report: the host
        // waits for the device, not for a timer of its own.
        kavrin::ExactWaits exact;
        std::unique_lock lk(m);
        double slot = now();
        if (paced) {
            // The bridge takes the report once its UART's send buffer has
            // room, in the next free slot of the millisecond schedule.
            cv.wait(lk, [&] { return !alive(gen) || to_unit.size() < UART_TX_BUFFER; });
            slot = report_slot(lk, reports_out);
        }
        if (!alive(gen)) return false;
        report_passed(reports_out, slot);
        const double arrived = now();
        record.push_back({hidapi, std::move(raw)});
        if (drop[0] > 0) {
            --drop[0];
            return true;
        }
        uint8_t p[REPORT_SIZE] = {};
        std::copy_n(payload_data, std::min(payload_size, REPORT_SIZE), p);
        uint8_t kind = p[0];
        if (kind == SET_BAUD) {
            uint16_t divisor = static_cast<uint16_t>(p[1] << 8 | p[2]);
            if (divisor != 0) {
                const int rate = rate_from_divisor(divisor);
                if (!leniency.rate_change_in_order) {
                    // The bridge sets its UART at once: bytes still waiting
                    // to go out leave at the new rate.
                    baud = rate;
                    rate_changes.push_back({arrived, rate});
                } else if (to_unit.empty()) {
                    baud = rate;
                } else {
                    // Lenient: bytes queued before go out at their rate.
                    to_unit.push_back({0, rate, arrived});
                }
            }
        } else if (kind == VERSION) {
            replies.push_back({{VERSION, static_cast<uint8_t>(major), static_cast<uint8_t>(minor)}});
        } else if (kind == COOKIE) {
            Cookie sent{p[1], p[2], p[3], p[4]};
            if (!holder) {
                holder = sent;
            } else if (*holder == sent) {
                holder.reset();
            }
            Cookie now_holding = holder.value_or(Cookie{});
            replies.push_back({{COOKIE, now_holding[0], now_holding[1], now_holding[2], now_holding[3]}});
        } else if (kind <= MAX_HOST_DATA) {
            // Writing is enabled by a claim.
            if (holder) {
                for (size_t i = 1; i <= kind; ++i) to_unit.push_back({p[i], 0, arrived});
            }
        }
        cv.notify_all();
        return true;
    }

    // The next report to the host, zero fill not yet applied. Sets
    // `unplug_now` when the to-host unplug fault has run out with it.
    std::optional<Outgoing> next_report(bool& unplug_now) {
        while (true) {
            Outgoing r;
            if (!replies.empty()) {
                r = std::move(replies.front());
                replies.pop_front();
            } else if (overrun && overrun_after == 0) {
                r.payload = {OVERRUN};
                r.payload.insert(r.payload.end(), lost.begin(), lost.end());
                lost.clear();
                overrun = false;
            } else if (!host_data.empty()) {
                size_t n = std::min(MAX_UNIT_DATA, host_data.size());
                if (overrun) {
                    n = std::min(n, overrun_after);
                    overrun_after -= n;
                }
                auto& countdown = unplug_countdown[1];
                if (countdown) {
                    n = std::min(n, *countdown);
                    *countdown -= n;
                    if (*countdown == 0) {
                        countdown.reset();
                        unplug_now = true;
                    }
                }
                r.payload = {static_cast<uint8_t>(n)};
                r.payload.insert(r.payload.end(), host_data.begin(), host_data.begin() + n);
                host_data.erase(host_data.begin(), host_data.begin() + n);
            } else {
                return std::nullopt;
            }
            if (drop[1] > 0) {
                --drop[1];
                if (unplug_now) return std::nullopt;
                continue;
            }
            return r;
        }
    }

    static Bytes wire_form(const Outgoing& r) {
        Bytes payload = r.payload;
        if (r.zero_fill && payload.size() < REPORT_SIZE) payload.resize(REPORT_SIZE, 0);
        return payload;
    }

    void do_unplug() {
        UnitSide* u;
        {
            std::lock_guard lk(m);
            if (!plugged) return;
            plugged = false;
            ++generation;
            to_unit.clear();
            replies.clear();
            host_data.clear();
            lost.clear();
            overrun = false;
            holder.reset();
            baud = POWER_ON_BAUD;
            rate_changes.clear();
            unplug_countdown[0].reset();
            unplug_countdown[1].reset();
            u = unit;
            cv.notify_all();
        }
        if (u) u->power(false);
    }

    void do_plug() {
        UnitSide* u;
        {
            std::lock_guard lk(m);
            if (plugged || stop) return;
            plugged = true;
            ++generation;
            baud = POWER_ON_BAUD;
            rate_changes.clear();
            rate_changes.push_back({now(), baud});
            uart_free = now();
            for (Timeline* line : {&uart_tx, &uart_rx, &reports_out, &reports_in}) line->restart();
            u = unit;
            cv.notify_all();
        }
        if (u) u->power(true);
    }

    void unit_loop();
    void host_loop();
};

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

    std::string product_name() const override { return "USB-UART bridge"; }
    std::string vendor_name() const override { return "Kavrin"; }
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

// Host-to-unit bytes in bursts, in order: what lies in the UART's buffer
// goes out back to back, and the unit gets the burst once its last byte has
// arrived, each byte stamped with its own arrival.
void VirtualBridge::Core::unit_loop() {
    kavrin::ExactWaits exact;  // the bridge's firmware keeps its own time
    std::unique_lock lk(m);
    unit_thread_id = std::this_thread::get_id();
    while (true) {
        // The UART sends whether or not a unit listens: without one the
        // bytes go nowhere, but they still drain the send buffer.
        cv.wait(lk, [&] { return stop || (plugged && !to_unit.empty()); });
        if (stop) break;
        if (to_unit.front().new_rate > 0) {  // a lenient, queued rate change
            baud = to_unit.front().new_rate;
            to_unit.pop_front();
            cv.notify_all();
            continue;
        }
        std::vector<UartItem> items;
        while (!to_unit.empty() && to_unit.front().new_rate == 0 && items.size() < UART_BURST) {
            items.push_back(to_unit.front());
            to_unit.pop_front();
        }
        cv.notify_all();  // room in the send buffer
        const uint64_t gen = generation;
        std::vector<LineByte> burst;
        burst.reserve(items.size());
        if (paced) {
            double t = std::max(uart_free, items.front().queued);
            if (leniency.rate_change_in_order) {
                for (const auto& item : items) {
                    t = std::max(t, item.queued) + byte_time(baud);
                    burst.push_back({item.byte, baud, t});
                }
            } else {
                // The rate of each byte is the one in force when it starts,
                // which a change arriving while the burst is on the line
                // decides: it is looked up once the burst has gone.
                forget_rates_before(t);
                std::vector<double> starts;
                for (const auto& item : items) {
                    starts.push_back(std::max(t, item.queued));
                    t = starts.back() + byte_time(rate_at(starts.back()));
                    burst.push_back({item.byte, 0, t});
                }
                uart_free = t;
                lk.unlock();
                Timeline::sleep_until(t);
                lk.lock();
                if (!alive(gen)) continue;
                for (size_t i = 0; i < burst.size(); ++i) burst[i].baud = rate_at(starts[i]);
            }
            if (leniency.rate_change_in_order) {
                uart_free = t;
                lk.unlock();
                Timeline::sleep_until(t);
                lk.lock();
                if (!alive(gen)) continue;
            }
        } else {
            for (const auto& item : items) burst.push_back({item.byte, baud, now()});
        }
        for (auto& b : burst) {
            if (corrupt[0] > 0) {
                --corrupt[0];
                b.byte ^= CORRUPTION;
            }
        }
        bool unplug_now = false;
        auto& countdown = unplug_countdown[0];
        if (countdown) {
            if (*countdown <= burst.size()) {
                burst.resize(*countdown);
                countdown.reset();
                unplug_now = true;
            } else {
                *countdown -= burst.size();
            }
        }
        UnitSide* u = unit;
        if (u && !burst.empty()) {
            unit_call_in_flight = true;
            lk.unlock();
            u->receive_burst(burst);
            lk.lock();
            unit_call_in_flight = false;
            cv.notify_all();
        }
        if (unplug_now && alive(gen)) {
            lk.unlock();
            do_unplug();
            lk.lock();
        }
    }
}

// Reports to the host through the device layer face: handed to the
// handlers of the open devices as 65 values, report id 0 first.
void VirtualBridge::Core::host_loop() {
    kavrin::ExactWaits exact;
    std::unique_lock lk(m);
    host_thread_id = std::this_thread::get_id();
    while (true) {
        cv.wait(lk, [&] { return stop || (has_push_reader() && has_report()); });
        if (stop) break;
        double slot = now();
        if (paced) {
            slot = reports_in.next_start(slot);
            if (slot > now()) {
                lk.unlock();
                Timeline::sleep_until(slot);
                lk.lock();
                continue;
            }
        }
        bool unplug_now = false;
        auto report = next_report(unplug_now);
        if (report) {
            std::vector<uint8_t> raw{0};
            Bytes payload = wire_form(*report);
            raw.insert(raw.end(), payload.begin(), payload.end());
            std::vector<std::function<void(const std::vector<uint8_t>&)>> handlers;
            for (auto* h : push_handles) {
                if (h->ready()) handlers.push_back(h->handler());
            }
            ++deliveries_in_flight;
            lk.unlock();
            for (auto& handler : handlers) handler(raw);
            lk.lock();
            --deliveries_in_flight;
            report_passed(reports_in, slot);
            cv.notify_all();
        }
        if (unplug_now) {
            lk.unlock();
            do_unplug();
            lk.lock();
        }
    }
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
        return std::vector<HidApiDeviceInfo>{{core_->path, core_->serial}};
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
        auto handle = std::make_shared<ApiHandle>(ApiHandle{core_->generation, {}});
        core_->api_handles[handle.get()] = handle;
        return reinterpret_cast<HidApiDevice*>(handle.get());
    }

    int read_timeout(HidApiDevice* dev, uint8_t* data, size_t length, int milliseconds) override {
        auto& c = *core_;
        std::unique_lock lk(c.m);
        auto handle = find(dev);
        if (!handle) return -1;
        // While the host reads, the unit's transmitter may wait for room.
        ++c.api_reads;
        struct ReadEnds {
            VirtualBridge::Core& c;
            ~ReadEnds() {
                --c.api_reads;
                c.api_read_end = now();
                c.cv.notify_all();
            }
        } read_ends{c};
        double deadline = milliseconds < 0 ? std::numeric_limits<double>::infinity() : now() + milliseconds / 1000.0;
        while (true) {
            if (!c.alive(handle->generation)) {
                handle->error = "the device is not connected";
                return -1;
            }
            if (c.has_report()) {
                double slot = now();
                if (c.paced) {
                    slot = c.reports_in.next_start(slot);
                    if (slot > now()) {
                        lk.unlock();
                        Timeline::sleep_until(slot);
                        lk.lock();
                        continue;
                    }
                }
                bool unplug_now = false;
                auto report = c.next_report(unplug_now);
                int n = 0;
                if (report) {
                    c.report_passed(c.reports_in, slot);
                    c.cv.notify_all();  // room in the host-bound buffer
                    Bytes payload = VirtualBridge::Core::wire_form(*report);
                    n = static_cast<int>(std::min(length, payload.size()));
                    std::copy_n(payload.begin(), n, data);
                }
                if (unplug_now) {
                    lk.unlock();
                    c.do_unplug();
                    lk.lock();
                }
                if (report) return n;
                continue;
            }
            double remaining = deadline - now();
            if (remaining <= 0) return 0;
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

VirtualBridge::VirtualBridge() : core_(std::make_shared<Core>()) {
    core_->unit_thread = Thread([c = core_.get()] { c->unit_loop(); });
    core_->host_thread = Thread([c = core_.get()] { c->host_loop(); });
}

VirtualBridge::~VirtualBridge() {
    {
        std::lock_guard lk(core_->m);
        core_->stop = true;
        core_->plugged = false;
        ++core_->generation;
        core_->cv.notify_all();
    }
    core_->unit_thread.join();
    core_->host_thread.join();
}

std::shared_ptr<HidDeviceLayer> VirtualBridge::hid_device_layer() { return std::make_shared<DeviceLayerFace>(core_); }
std::shared_ptr<HidApi> VirtualBridge::hidapi() { return std::make_shared<ApiFace>(core_); }

void VirtualBridge::attach_unit(UnitSide* unit) {
    std::unique_lock lk(core_->m);
    if (std::this_thread::get_id() != core_->unit_thread_id) {
        core_->cv.wait(lk, [&] { return !core_->unit_call_in_flight; });
    }
    core_->unit = unit;
    core_->cv.notify_all();
}

void VirtualBridge::set_identity(std::string path, std::string serial) {
    std::lock_guard lk(core_->m);
    core_->path = std::move(path);
    core_->serial = std::move(serial);
}

void VirtualBridge::plug() { core_->do_plug(); }
void VirtualBridge::unplug() { core_->do_unplug(); }

bool VirtualBridge::plugged() const {
    std::lock_guard lk(core_->m);
    return core_->plugged;
}

void VirtualBridge::send_burst(const std::string& bytes, int line_baud) {
    auto& c = *core_;
    std::unique_lock lk(c.m);
    if (!c.plugged || c.stop) return;
    const uint64_t gen = c.generation;
    for (char ch : bytes) {
        // A real UART cannot wait: bytes that find the host-bound buffer
        // full are lost, and the bridge reports them. Leniently, the unit's
        // transmitter waits for room while the host reads, as if line time
        // passed.
        while (c.leniency.transmitter_waits && c.host_data.size() >= HOST_BUFFER && c.alive(gen) &&
               c.host_reading()) {
            c.cv.wait_once(lk, now() + 0.05);
        }
        if (!c.alive(gen)) return;
        auto sampled = cross_rates(static_cast<uint8_t>(ch), line_baud, c.baud);
        if (!sampled) continue;  // framing error: the UART drops it
        uint8_t value = *sampled;
        if (c.corrupt[1] > 0) {
            --c.corrupt[1];
            value ^= CORRUPTION;
        }
        if (c.host_data.size() >= HOST_BUFFER) {
            if (!c.overrun) c.overrun_after = c.host_data.size();
            c.overrun = true;
            if (c.lost.size() < MAX_UNIT_DATA) c.lost.push_back(value);
        } else {
            c.host_data.push_back(value);
        }
    }
    c.cv.notify_all();
}

void VirtualBridge::set_version(int major, int minor) {
    std::lock_guard lk(core_->m);
    core_->major = major;
    core_->minor = minor;
}

void VirtualBridge::set_paced(bool paced) {
    std::lock_guard lk(core_->m);
    core_->paced = paced;
    core_->cv.notify_all();
}

void VirtualBridge::set_leniency(const Leniency& leniency) {
    std::lock_guard lk(core_->m);
    core_->leniency = leniency;
}

int VirtualBridge::uart_baud() const {
    std::lock_guard lk(core_->m);
    return core_->baud;
}

std::optional<VirtualBridge::Cookie> VirtualBridge::holder() const {
    std::lock_guard lk(core_->m);
    return core_->holder;
}

bool VirtualBridge::hold_by_other_host(const Cookie& cookie) {
    std::lock_guard lk(core_->m);
    core_->other_host = cookie;
    if (!core_->plugged) return false;
    if (!core_->holder) core_->holder = cookie;
    return core_->holder == cookie;
}

void VirtualBridge::free_other_host() {
    std::lock_guard lk(core_->m);
    if (core_->other_host && core_->holder == core_->other_host) core_->holder.reset();
    core_->other_host.reset();
}

void VirtualBridge::corrupt_next(Direction direction, size_t bytes) {
    std::lock_guard lk(core_->m);
    core_->corrupt[index(direction)] = bytes;
}

void VirtualBridge::drop_next_report(Direction direction) {
    std::lock_guard lk(core_->m);
    ++core_->drop[index(direction)];
}

void VirtualBridge::unplug_after(Direction direction, size_t bytes) {
    if (bytes == 0) {
        unplug();
        return;
    }
    std::lock_guard lk(core_->m);
    core_->unplug_countdown[index(direction)] = bytes;
}

void VirtualBridge::inject_overrun(const Bytes& lost) {
    std::lock_guard lk(core_->m);
    if (!core_->plugged) return;
    Bytes payload{OVERRUN};
    payload.insert(payload.end(), lost.begin(), lost.begin() + std::min(lost.size(), MAX_UNIT_DATA));
    core_->replies.push_back({std::move(payload)});
    core_->cv.notify_all();
}

void VirtualBridge::inject_report(const Bytes& payload) {
    std::lock_guard lk(core_->m);
    if (!core_->plugged) return;
    core_->replies.push_back({payload, false});
    core_->cv.notify_all();
}

std::vector<VirtualBridge::HostReport> VirtualBridge::reports_from_host() const {
    std::lock_guard lk(core_->m);
    return core_->record;
}

void VirtualBridge::clear_record() {
    std::lock_guard lk(core_->m);
    core_->record.clear();
}

size_t VirtualBridge::host_buffer_fill() const {
    std::lock_guard lk(core_->m);
    return core_->host_data.size();
}

}  // namespace kavrin::sim
