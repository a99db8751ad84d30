#include "sim/virtual_unit.h"

#include "util/clock.h"

namespace kavrin::sim {

VirtualUnit::VirtualUnit(UnitConfig config, Connection connection, Identity identity)
    : connection_(connection),
      identity_(std::move(identity)),
      bridge_(std::make_unique<VirtualBridge>()),
      adapter_(std::make_unique<FtdiAdapter>(identity_.adapter)),
      firmware_(std::make_unique<UnitFirmware>(config)) {
    bridge_->set_identity(identity_.bridge_path, identity_.bridge_serial);
    if (connection_ == Connection::UsbBridge) {
        bridge_->attach_unit(firmware_.get());
        firmware_->attach_host(bridge_.get());
    } else {
        adapter_->attach_unit(firmware_.get());
        firmware_->attach_host(adapter_.get());
    }
    // An unplug fault cuts the power inside the firmware; the cable is
    // pulled on a timer thread, never on the firmware's own thread.
    firmware_->set_power_loss_handler([this] { schedule(0.0, [this] { unplug(); }); });
}

VirtualUnit::~VirtualUnit() {
    {
        std::lock_guard lock(timers_mutex_);
        closing_ = true;
    }
    timers_cancel_.notify_all();
    for (auto& t : timers_) {
        if (t.joinable()) t.join();
    }
    firmware_->stop();
    bridge_->attach_unit(nullptr);
    adapter_->attach_unit(nullptr);
    firmware_->attach_host(nullptr);
}

void VirtualUnit::plug() {
    if (connection_ == Connection::UsbBridge) {
        bridge_->plug();
    } else {
        adapter_->plug();
    }
}

void VirtualUnit::unplug() {
    if (connection_ == Connection::UsbBridge) {
        bridge_->unplug();
    } else {
        adapter_->unplug();
    }
}

bool VirtualUnit::plugged() const {
    return connection_ == Connection::UsbBridge ? bridge_->plugged() : adapter_->plugged();
}

void VirtualUnit::schedule(double seconds, std::function<void()> action) {
    std::lock_guard lock(timers_mutex_);
    if (closing_) return;
    timers_.emplace_back([this, seconds, action = std::move(action)] {
        kavrin::ExactWaits exact;  // the world's own moments
        {
            std::unique_lock wait_lock(timers_mutex_);
            bool cancelled = timers_cancel_.wait_for(wait_lock, seconds, [this] { return closing_; });
            if (cancelled) return;
        }
        action();
    });
}

void VirtualUnit::plug_after(double seconds) { schedule(seconds, [this] { plug(); }); }
void VirtualUnit::unplug_after(double seconds) { schedule(seconds, [this] { unplug(); }); }
void VirtualUnit::reset_after(double seconds) { schedule(seconds, [this] { firmware_->reset(); }); }

void VirtualUnit::drop_replies(int code, int times, int skip) {
    firmware_->add_fault({RequestFault::Kind::DropReply, code, skip, times});
}

void VirtualUnit::delay_replies(int code, double seconds, int times, int skip) {
    firmware_->add_fault({RequestFault::Kind::DelayReply, code, skip, times, seconds});
}

void VirtualUnit::refuse(int code, int times, int skip) {
    firmware_->add_fault({RequestFault::Kind::Refuse, code, skip, times});
}

void VirtualUnit::unplug_on_request(int code, int nth, int blocks_done) {
    firmware_->add_fault({RequestFault::Kind::Unplug, code, nth - 1, 1, 0.0, blocks_done});
}

void VirtualUnit::ignore_unlock(int times) { firmware_->ignore_unlock(times); }
void VirtualUnit::hold_in_reset(bool held) { firmware_->hold_in_reset(held); }
void VirtualUnit::clear_faults() { firmware_->clear_faults(); }

void VirtualUnit::set_paced(bool paced) {
    firmware_->set_paced(paced);
    bridge_->set_paced(paced);
}

void VirtualUnit::set_leniency(const Leniency& leniency) {
    firmware_->set_leniency(leniency);
    bridge_->set_leniency(leniency);
    adapter_->set_leniency(leniency);
}

std::vector<Request> VirtualUnit::requests(int code) const {
    std::vector<Request> selected;
    for (const auto& r : firmware_->requests()) {
        if (r.code == code) selected.push_back(r);
    }
    return selected;
}

}  // namespace kavrin::sim
