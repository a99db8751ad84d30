#include "sim/ftdi_adapter.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "sim/timeline.h"
#include "util/clock.h"
#include "util/sync.h"

namespace kavrin::sim {

// Everything the adapter, its layer face and its ports share. Ports and the
// layer face hold it by shared_ptr, so they outlive the adapter safely.
struct FtdiAdapter::Core {
    explicit Core(Identity id) : identity(std::move(id)) {}

    const Identity identity;

    mutable std::mutex mutex;
    CondVar rx_ready;
    CondVar tx_ready;
    Leniency leniency = Leniency::from_environment();
    bool plugged = false;
    bool stopping = false;
    bool open = false;
    unsigned generation = 0;  // bumped by each open and unplug: older ports are dead
    int baud = 4800;
    std::deque<uint8_t> rx;                  // unit -> computer, sampled
    struct Queued {
        uint8_t byte;
        int baud;       // the rate it is sent at
        double queued;  // when it was written
    };
    std::deque<Queued> tx;  // computer -> unit
    size_t written = 0;

    // Held while calling into the unit, so that attach_unit(nullptr) waits
    // for a call in progress. Never taken while `mutex` is held.
    Mutex unit_mutex;
    UnitSide* unit = nullptr;

    Thread delivery;

    bool port_alive(unsigned port_generation) const {
        return open && plugged && !stopping && generation == port_generation;
    }

    // Host -> unit in bursts, in order, at the line's pace: what waits in
    // the adapter goes out back to back, each byte stamped with its arrival.
    // The chip sends each byte at the rate set when the byte leaves, so a
    // byte still waiting at a rate change goes out at the new rate
    // (leniently: at the rate in force when it was written).
    void deliver() {
        kavrin::ExactWaits exact;  // the adapter's chip keeps its own time
        double line_free = 0;
        std::unique_lock lock(mutex);
        while (true) {
            tx_ready.wait(lock, [&] { return stopping || !tx.empty(); });
            if (stopping) return;
            std::vector<LineByte> burst;
            double t = std::max(line_free, tx.front().queued);
            while (!tx.empty() && burst.size() < 64) {
                const Queued q = tx.front();
                tx.pop_front();
                const int rate = leniency.rate_change_in_order ? q.baud : baud;
                t = std::max(t, q.queued) + byte_time(rate);
                burst.push_back({q.byte, rate, t});
            }
            line_free = t;
            lock.unlock();
            Timeline::sleep_until(t);
            {
                std::lock_guard unit_lock(unit_mutex);
                if (unit) unit->receive_burst(burst);
            }
            lock.lock();
        }
    }

    void power_unit(bool on) {
        std::lock_guard unit_lock(unit_mutex);
        if (unit) unit->power(on);
    }
};

namespace {

using Core = FtdiAdapter::Core;

class AdapterPort final : public SerialPort {
public:
    AdapterPort(std::shared_ptr<Core> core, unsigned generation)
        : core_(std::move(core)), generation_(generation) {}
    ~AdapterPort() override { close(); }

    Bytes read(size_t length, double timeout) override {
        const double deadline = kavrin::now() + timeout;
        std::unique_lock lock(core_->mutex);
        while (true) {
            require_alive("read from");
            double left = deadline - kavrin::now();
            if (core_->rx.size() >= length || left <= 0) break;
            core_->rx_ready.wait_once(lock, deadline);
        }
        size_t n = std::min(length, core_->rx.size());
        Bytes data(core_->rx.begin(), core_->rx.begin() + static_cast<std::ptrdiff_t>(n));
        core_->rx.erase(core_->rx.begin(), core_->rx.begin() + static_cast<std::ptrdiff_t>(n));
        return data;
    }

    void write(const Bytes& data) override {
        {
            std::lock_guard lock(core_->mutex);
            require_alive("write to");
            const double written_at = kavrin::now();
            for (uint8_t byte : data) core_->tx.push_back({byte, core_->baud, written_at});
            core_->written += data.size();
        }
        core_->tx_ready.notify_one();
    }

    void set_baudrate(int baudrate) override {
        std::lock_guard lock(core_->mutex);
        require_alive("set baud rate on");
        if (baudrate <= 0) throw SerialIoError("invalid baud rate " + std::to_string(baudrate));
        core_->baud = baudrate;
    }

    void close() override {
        std::lock_guard lock(core_->mutex);
        if (core_->generation == generation_) core_->open = false;
        generation_ = ~0u;  // this port is done, whatever happens to the adapter later
    }

private:
    // Call with the core's mutex held.
    void require_alive(const char* what) const {
        if (generation_ == ~0u) throw SerialIoError(std::string(what) + " '" + core_->identity.name + "': port is closed");
        if (!core_->port_alive(generation_)) {
            throw SerialIoError(std::string(what) + " '" + core_->identity.name + "': device disconnected");
        }
    }

    std::shared_ptr<Core> core_;
    unsigned generation_;
};

std::vector<SerialPortInfo> list_ports_of(const Core& core) {
    std::lock_guard lock(core.mutex);
    if (!core.plugged || core.stopping) return {};
    return {{core.identity.name, core.identity.description, core.identity.hwid}};
}

std::unique_ptr<SerialPort> open_port_of(const std::shared_ptr<Core>& core, const SerialSettings& settings) {
    const std::string what = "could not open port '" + settings.name + "': ";
    if (settings.name.empty()) throw SerialIoError(what + "no port name given");
    std::lock_guard lock(core->mutex);
    if (settings.name != core->identity.name || !core->plugged || core->stopping) {
        throw SerialIoError(what + "No such file or directory");
    }
    if (core->open) throw SerialIoError(what + "Device or resource busy");
    if (settings.baudrate <= 0) throw SerialIoError(what + "invalid baud rate");
    core->open = true;
    core->generation = (core->generation + 1) % ~0u;
    core->baud = settings.baudrate;
    core->rx.clear();
    return std::make_unique<AdapterPort>(core, core->generation);
}

// The adapter's layer as an object of its own, sharing the core.
class LayerFace final : public SerialPortLayer {
public:
    explicit LayerFace(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::vector<SerialPortInfo> list_ports() override { return list_ports_of(*core_); }
    std::unique_ptr<SerialPort> open(const SerialSettings& settings) override {
        return open_port_of(core_, settings);
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

FtdiAdapter::FtdiAdapter() : FtdiAdapter(Identity{}) {}

FtdiAdapter::FtdiAdapter(Identity identity) : core_(std::make_shared<Core>(std::move(identity))) {
    core_->delivery = Thread([core = core_.get()] { core->deliver(); });
}

FtdiAdapter::~FtdiAdapter() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        core_->tx.clear();
    }
    core_->tx_ready.notify_all();
    core_->rx_ready.notify_all();
    core_->delivery.join();
    std::lock_guard unit_lock(core_->unit_mutex);
    core_->unit = nullptr;
}

void FtdiAdapter::attach_unit(UnitSide* unit) {
    std::lock_guard unit_lock(core_->unit_mutex);
    core_->unit = unit;
}

void FtdiAdapter::plug() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->plugged) return;
        core_->plugged = true;
    }
    core_->power_unit(true);
}

void FtdiAdapter::unplug() {
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->plugged) return;
        core_->plugged = false;
        core_->open = false;
        core_->generation = (core_->generation + 1) % ~0u;
        core_->tx.clear();
        core_->rx.clear();
    }
    core_->rx_ready.notify_all();
    core_->power_unit(false);
}

std::vector<SerialPortInfo> FtdiAdapter::list_ports() { return list_ports_of(*core_); }

std::unique_ptr<SerialPort> FtdiAdapter::open(const SerialSettings& settings) {
    return open_port_of(core_, settings);
}

std::shared_ptr<SerialPortLayer> FtdiAdapter::serial_layer() { return std::make_shared<LayerFace>(core_); }

void FtdiAdapter::send_burst(const std::string& bytes, int line_baud) {
    {
        std::lock_guard lock(core_->mutex);
        // Nobody listens on a closed port: the bytes are lost.
        if (!core_->open || !core_->plugged || core_->stopping) return;
        for (char c : bytes) {
            auto sampled = cross_rates(static_cast<uint8_t>(c), line_baud, core_->baud);
            if (sampled) core_->rx.push_back(*sampled);
        }
    }
    core_->rx_ready.notify_all();
}

void FtdiAdapter::set_leniency(const Leniency& leniency) {
    std::lock_guard lock(core_->mutex);
    core_->leniency = leniency;
}

bool FtdiAdapter::plugged() const {
    std::lock_guard lock(core_->mutex);
    return core_->plugged;
}

bool FtdiAdapter::port_open() const {
    std::lock_guard lock(core_->mutex);
    return core_->open;
}

int FtdiAdapter::baudrate() const {
    std::lock_guard lock(core_->mutex);
    return core_->baud;
}

size_t FtdiAdapter::bytes_from_host() const {
    std::lock_guard lock(core_->mutex);
    return core_->written;
}

}  // namespace kavrin::sim
