#pragma once
// What the virtual bridge's parts share: its state (the bridge firmware's
// state machine, the UART and report schedules, the fault settings, the open
// handles of both host faces) behind one lock. Private to sim/virtual_bridge*.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/timeline.h"
#include "sim/virtual_bridge.h"
#include "util/clock.h"
#include "util/sync.h"

namespace kavrin::sim {

namespace bridge_parts {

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
constexpr uint8_t CORRUPTION = 0x5A;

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
    // The host system's input buffer of this open device: the system takes
    // every report the bridge sends, whether the program reads or not, and
    // keeps the newest HID_INPUT_REPORTS (the oldest go without a word).
    std::deque<Bytes> input;
};

}  // namespace bridge_parts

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

    std::deque<bridge_parts::UartItem> to_unit;
    std::deque<bridge_parts::Outgoing> replies;  // version and cookie answers, injected reports
    std::deque<uint8_t> host_data;
    // Bytes lost while the host-bound buffer was full; the overrun report
    // follows the `overrun_after` bytes that came before the loss.
    Bytes lost;
    bool overrun = false;
    size_t overrun_after = 0;

    // A busy computer: late unlock replies, slow taking of reports.
    int late_unlock_replies = 0;
    double late_unlock_delay = 0;
    double host_report_interval = 0;

    size_t corrupt[2] = {0, 0};
    size_t drop[2] = {0, 0};
    std::optional<size_t> unplug_countdown[2];

    std::vector<HostReport> record;
    std::vector<BridgeDeviceHandle*> push_handles;
    std::map<const void*, std::shared_ptr<bridge_parts::ApiHandle>> api_handles;

    int deliveries_in_flight = 0;
    bool unit_call_in_flight = false;
    std::thread::id host_thread_id, unit_thread_id;
    // Paced mode: the schedules of the two UART directions and of the
    // reports each way.
    Timeline uart_tx, uart_rx, reports_out, reports_in;

    Thread unit_thread, host_thread;

    // The rate in force at `t` (strict rate changes).
    int rate_at(double t) const;
    void forget_rates_before(double t);

    bool alive(uint64_t gen) const { return plugged && !stop && gen == generation; }

    bool has_report() const { return !replies.empty() || overrun || !host_data.empty(); }
    bool has_push_reader() const;
    // The handlers of the devices open through the device layer face.
    std::vector<std::function<void(const std::vector<uint8_t>&)>> push_handlers() const;
    // A device is open through the hidapi face: the host system polls it.
    bool has_api_reader() const {
        return std::any_of(api_handles.begin(), api_handles.end(),
                           [&](const auto& entry) { return entry.second->generation == generation; });
    }
    // The host takes reports: a handler is set on an open device, or the
    // host system polls a device open through the hidapi face.
    bool host_reading() const { return has_push_reader() || has_api_reader(); }

    // In paced mode, the start of the next report's slot on `line` once it
    // has come (lock held on entry and on return; it is let go while
    // waiting); now when unpaced.
    double report_slot(std::unique_lock<std::mutex>& lk, Timeline& line);
    // The report in the slot starting at `start` has passed.
    void report_passed(Timeline& line, double start);

    // A report from the host, as the bridge firmware handles it. False when
    // the handle no longer reaches a plugged bridge.
    bool accept_from_host(bool hidapi, Bytes raw, const uint8_t* payload_data, size_t payload_size, uint64_t gen);

    // The next report to the host, zero fill not yet applied. Sets
    // `unplug_now` when the to-host unplug fault has run out with it.
    std::optional<bridge_parts::Outgoing> next_report(bool& unplug_now);

    static Bytes wire_form(const bridge_parts::Outgoing& r);
    void do_unplug();
    void do_plug();

    void unit_loop();
    void host_loop();
};

}  // namespace kavrin::sim
