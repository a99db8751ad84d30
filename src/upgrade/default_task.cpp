#include "upgrade/default_task.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "bootloader/devtools/program_unit.h"
#include "bootloader/link/msg.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/run/program_run.h"
#include "bootloader/protocol/run_events.h"
#include "prog/prog.h"
#include "upgrade/texts.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/worker_stop.h"

namespace kavrin_upgrade {

namespace {

constexpr double UNPLUG_LOOK_INTERVAL = 0.2;

std::mutex bridge_mutex;
std::string last_bridge;  // the path of the bridge the last run held

// Notes the bridge once the link holds it (the run gives it back at its end).
class BridgeNote final : public run_events::Observer {
public:
    void phase(run_events::Phase phase) override {
        if (phase == run_events::Phase::Link) return;
        if (auto held = msg::link_device()) {
            std::lock_guard lock(bridge_mutex);
            last_bridge = held->path;
        }
    }
};

bool bridge_connected(const std::string& path) {
    const auto bridges = msg::connected_bridges();
    return std::any_of(bridges.begin(), bridges.end(), [&](const kavrin::DeviceInfo& d) { return d.path == path; });
}

}  // namespace

bool program_image(int hw, const kavrin::ImageTable& table, cmd::StatusQueue& queue) {
    commands::APPLICATION_BAUDRATE = application_baudrate_for(hw);
    return commands::program_unit(std::cref(table), false, &queue);
}

RunFunction default_run() {
    return [](cmd::StatusQueue& queue) {
        BridgeNote note;
        run_events::ObserverScope following(note);
        try {
            return program_image(prog::hw, prog::prog(), queue);
        } catch (const kavrin::WorkerStopped&) {
            // The run ends early (close_during_run.h): the link is given
            // back before the program goes on.
            if (msg::comport()) msg::close();
            throw;
        }
    };
}

UnplugWait default_unplug_wait() {
    return [] {
        std::string path;
        {
            std::lock_guard lock(bridge_mutex);
            path = last_bridge;
        }
        if (path.empty()) return;
        kavrin::line("Waiting for the unit to be unplugged (" + path + ")...");
        while (bridge_connected(path)) kavrin::sleep(UNPLUG_LOOK_INTERVAL);
    };
}

}  // namespace kavrin_upgrade
