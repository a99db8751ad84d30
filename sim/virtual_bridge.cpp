#include "sim/virtual_bridge_core.h"

namespace kavrin::sim {

using namespace bridge_parts;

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
