// The bridge's timing: its UART and report schedules, the thread that hands
// bytes to the unit, the one that hands reports to the host, and the unit's
// bytes arriving on the serial line.
#include "sim/virtual_bridge_core.h"

namespace kavrin::sim {

using namespace bridge_parts;

// The rate in force at `t` (strict rate changes).
int VirtualBridge::Core::rate_at(double t) const {
    int rate = rate_changes.empty() ? baud : rate_changes.front().second;
    for (const auto& [when, r] : rate_changes) {
        if (when > t) break;
        rate = r;
    }
    return rate;
}

void VirtualBridge::Core::forget_rates_before(double t) {
    while (rate_changes.size() > 1 && rate_changes[1].first <= t) rate_changes.pop_front();
}

// In paced mode, the start of the next report's slot on `line` once it
// has come (lock held on entry and on return; it is let go while
// waiting); now when unpaced.
double VirtualBridge::Core::report_slot(std::unique_lock<std::mutex>& lk, Timeline& line) {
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
void VirtualBridge::Core::report_passed(Timeline& line, double start) {
    if (!paced) return;
    line.book(start, REPORT_INTERVAL);
    line.came_back(now());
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
        cv.wait(lk, [&] { return stop || (host_reading() && has_report()); });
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
            auto handlers = push_handlers();
            for (auto& [key, handle] : api_handles) {
                if (handle->generation != generation) continue;
                handle->input.push_back(payload);
                if (!leniency.unbounded_hid_input_buffer && handle->input.size() > HID_INPUT_REPORTS) {
                    handle->input.pop_front();  // the system drops the oldest report
                }
            }
            ++deliveries_in_flight;
            lk.unlock();
            for (auto& handler : handlers) handler(raw);
            lk.lock();
            --deliveries_in_flight;
            report_passed(reports_in, slot);
            // A busy computer takes the next report only after a while.
            if (paced && host_report_interval > REPORT_INTERVAL) reports_in.book(slot, host_report_interval);
            cv.notify_all();
        }
        if (unplug_now) {
            lk.unlock();
            do_unplug();
            lk.lock();
        }
    }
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
            c.cv.notify_all();  // what is in the buffer may go to the host meanwhile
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

}  // namespace kavrin::sim
