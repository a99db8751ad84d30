// The bridge firmware's state machine: what a report from the host does, which
// report goes to the host next, and plugging in and out.
#include <cmath>

#include "bootloader/protocol/handshake.h"
#include "sim/virtual_bridge_core.h"

namespace kavrin::sim {

using namespace bridge_parts;

namespace {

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

}  // namespace

// A report from the host, as the bridge firmware handles it. False when
// the handle no longer reaches a plugged bridge.
bool VirtualBridge::Core::accept_from_host(bool hidapi, Bytes raw, const uint8_t* payload_data, size_t payload_size,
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
            double queued = arrived;
            const std::string_view data(reinterpret_cast<const char*>(p + 1), kind);
            if (late_unlock_replies > 0 && data.find(handshake::UNLOCK_REPLY) != std::string_view::npos) {
                --late_unlock_replies;
                queued += late_unlock_delay;  // the UART sends nothing before it
            }
            for (size_t i = 1; i <= kind; ++i) to_unit.push_back({p[i], 0, queued});
        }
    }
    cv.notify_all();
    return true;
}

// The next report to the host, zero fill not yet applied. Sets
// `unplug_now` when the to-host unplug fault has run out with it.
std::optional<Outgoing> VirtualBridge::Core::next_report(bool& unplug_now) {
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

Bytes VirtualBridge::Core::wire_form(const Outgoing& r) {
    Bytes payload = r.payload;
    if (r.zero_fill && payload.size() < REPORT_SIZE) payload.resize(REPORT_SIZE, 0);
    return payload;
}

void VirtualBridge::Core::do_unplug() {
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

void VirtualBridge::Core::do_plug() {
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

}  // namespace kavrin::sim
