#include "web/sim_device.h"

#include <emscripten.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bootloader/protocol/commands.h"
#include "bootloader/protocol/models.h"
#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/console.h"
#include "util/sync.h"
#include "web/page_events.h"

// clang-format off
EM_JS(void, kv_sim_plugged, (int plugged, const char* name, const char* vendor, const char* path), {
    Module.kv.simPlugged(plugged, UTF8ToString(name), UTF8ToString(vendor), UTF8ToString(path));
});
EM_JS(void, kv_sim_opened, (int ok), { Module.kv.simOpened(ok); });
EM_JS(void, kv_sim_sent, (int ok), { Module.kv.simSent(ok); });
EM_JS(void, kv_sim_clock, (double seconds), { Module.kv.simClock(seconds); });
EM_JS(void, kv_sim_input, (const uint8_t* data, int size), { Module.kv.simInput(HEAPU8.slice(data, data + size)); });
// clang-format on

namespace kavrin::web {
namespace {

using sim::VirtualBridge;

// How often the device's side looks whether the cable is in.
constexpr double PLUG_POLL = 0.02;

struct SimCall {
    PageEvent kind;
    std::vector<uint8_t> data;
};

struct SimSide {
    std::unique_ptr<sim::VirtualUnit> unit;
    std::shared_ptr<HidDeviceLayer> layer;
    std::shared_ptr<HidDevice> device;  // the open device, while open
    std::mutex mutex;
    CondVar arrived;
    std::deque<SimCall> calls;
    bool plugged_told = false;
    bool refuse_open = false;
    double send_lag = 0;
    Thread fiber;
};

SimSide& side() {
    static SimSide s;
    return s;
}

void tell_plugged(SimSide& s, bool plugged) {
    s.plugged_told = plugged;
    std::string name, vendor, path;
    if (plugged) {
        auto found = s.layer->find_devices(VirtualBridge::VENDOR_ID, VirtualBridge::PRODUCT_ID);
        if (!found.empty()) {
            name = found.front()->product_name();
            vendor = found.front()->vendor_name();
            path = found.front()->path();
        }
    }
    kv_sim_plugged(plugged ? 1 : 0, name.c_str(), vendor.c_str(), path.c_str());
}

void close_device(SimSide& s) {
    if (!s.device) return;
    try {
        s.device->set_raw_data_handler(nullptr);
        s.device->close();
    } catch (const std::exception&) {
    }
    s.device.reset();
}

void serve(SimSide& s, SimCall& call) {
    switch (call.kind) {
    case PageEvent::SimOpen: {
        close_device(s);
        bool ok = false;
        try {
            if (s.refuse_open) throw std::runtime_error("the device is held elsewhere");
            auto found = s.layer->find_devices(VirtualBridge::VENDOR_ID, VirtualBridge::PRODUCT_ID);
            if (!found.empty()) {
                s.device = found.front();
                s.device->open();
                s.device->set_raw_data_handler([](const std::vector<uint8_t>& report) {
                    kv_sim_input(report.data(), static_cast<int>(report.size()));
                });
                ok = true;
            }
        } catch (const std::exception&) {
            s.device.reset();
        }
        kv_sim_opened(ok ? 1 : 0);
        break;
    }
    case PageEvent::SimReport: {
        bool ok = false;
        if (s.send_lag > 0) kavrin::sleep(s.send_lag);
        try {
            if (s.device) {
                s.device->send_output_report(call.data);
                ok = true;
            }
        } catch (const std::exception&) {
        }
        kv_sim_sent(ok ? 1 : 0);
        break;
    }
    case PageEvent::SimClose:
        close_device(s);
        break;
    default:
        break;
    }
}

void run_side() {
    auto& s = side();
    for (;;) {
        std::optional<SimCall> call;
        {
            std::unique_lock lock(s.mutex);
            s.arrived.wait_for(lock, PLUG_POLL, [&] { return !s.calls.empty(); });
            if (!s.calls.empty()) {
                call = std::move(s.calls.front());
                s.calls.pop_front();
            }
        }
        // The page's tests read the virtual unit's time here.
        kv_sim_clock(kavrin::now());
        const bool plugged = s.unit->plugged();
        if (plugged != s.plugged_told) {
            if (!plugged) close_device(s);
            tell_plugged(s, plugged);
        }
        if (call) serve(s, *call);
    }
}

}  // namespace

void start_virtual_unit(const SimOptions& options) {
    auto& s = side();
    sim::UnitConfig config;
    int model = options.model > 0 ? options.model : prog::hw;
    int revision = prog::rev;
    if (!commands::known_model(model)) {
        line(format("Simulation: model %d is not in the model table; the virtual unit is a %d.", model, 5047));
        model = 5047;
        revision = config.revision;
    }
    config.hardware_id = static_cast<uint8_t>(model - 5000);
    config.revision = static_cast<uint8_t>(revision);
    s.unit = std::make_unique<sim::VirtualUnit>(config);
    s.unit->set_paced(true);  // the line's and the flash's real times
    if (!options.world.empty()) {
        // The page checked the names against its own list; a name that list
        // has and the unit does not is said here.
        std::string unknown;
        if (auto world = sim::Leniency::parse(options.world, &unknown)) {
            s.unit->set_leniency(*world);
            line("Simulation: the virtual unit's world: " + world->describe() + ".");
        } else {
            line("Simulation: the virtual unit has no \"" + unknown + "\" in its world; it stays strict.");
        }
    }
    s.layer = s.unit->bridge().hid_device_layer();
    if (model != prog::hw) line(format("Simulation: the virtual unit is a %d.", model));
    // The cable comes out during a step: after four blocks of the erase or
    // the write, at the first read-back, or at the start command.
    if (options.unplug == "erase") s.unit->unplug_on_request(commands::CMD_ERASE_FLASH, 1, 4);
    if (options.unplug == "write") s.unit->unplug_on_request(commands::CMD_WRITE_FLASH, 1, 4);
    if (options.unplug == "verify") s.unit->unplug_on_request(commands::CMD_READ_FLASH, 1, 0);
    if (options.unplug == "start") s.unit->unplug_on_request(commands::CMD_RUN_APPLICATION, 1, 0);
    if (options.refuse_writes) {
        s.unit->refuse(commands::CMD_WRITE_FLASH, 1000);
        line("Simulation: the bootloader refuses every write.");
    }
    if (options.refuse_start) {
        s.unit->refuse(commands::CMD_RUN_APPLICATION, 1000);
        line("Simulation: the bootloader refuses every start command.");
    }
    s.refuse_open = options.refuse_open;
    s.send_lag = options.send_lag;
    if (options.send_lag > 0) {
        line(format("Simulation: the browser takes %.0f ms to send each report.", options.send_lag * 1000));
    }
    if (options.refuse_open) line("Simulation: the device cannot be opened.");
    if (!options.unplug.empty()) line("Simulation: the cable comes out during the " + options.unplug + ".");

    auto take = [](PageEvent kind) {
        on_page_event(kind, [kind](const uint8_t* data, size_t size) {
            auto& side_ = side();
            {
                std::lock_guard lock(side_.mutex);
                side_.calls.push_back({kind, std::vector<uint8_t>(data, data + size)});
            }
            side_.arrived.notify_all();
        });
    };
    take(PageEvent::SimOpen);
    take(PageEvent::SimReport);
    take(PageEvent::SimClose);
    s.fiber = Thread(run_side);
    s.fiber.detach();

    if (options.plug_delay <= 0) {
        s.unit->plug();
        return;
    }
    line(format("Simulation: a virtual unit is plugged in after %.1f s.", options.plug_delay));
    s.unit->plug_after(options.plug_delay);
}

sim::VirtualUnit& virtual_unit() { return *side().unit; }

}  // namespace kavrin::web
