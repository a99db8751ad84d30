// The fault hooks: corrupted, dropped and injected reports, an unplug part way,
// and another host program holding the bridge.
#include "sim/virtual_bridge_core.h"

namespace kavrin::sim {

using namespace bridge_parts;

namespace {

size_t index(Direction d) { return d == Direction::to_unit ? 0 : 1; }

}  // namespace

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

void VirtualBridge::delay_unlock_replies(int times, double delay) {
    std::lock_guard lk(core_->m);
    core_->late_unlock_replies = std::max(times, 0);
    core_->late_unlock_delay = std::max(delay, 0.0);
}

void VirtualBridge::take_reports_every(double interval) {
    std::lock_guard lk(core_->m);
    core_->host_report_interval = std::max(interval, 0.0);
}

void VirtualBridge::inject_report(const Bytes& payload) {
    std::lock_guard lk(core_->m);
    if (!core_->plugged) return;
    core_->replies.push_back({payload, false});
    core_->cv.notify_all();
}

}  // namespace kavrin::sim
