// kavrin-console list: every connected bridge and FTDI adapter, with the id
// that --device takes, its serial number, and whether another program
// holds it.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/link/msg.h"
#include "communication/rs232.h"
#include "console_cli.h"
#include "json_events.h"
#include "sim/unit_rack.h"
#include "simulate.h"
#include "util/console.h"

namespace console {

namespace {

struct Listed {
    std::string type;  // "bridge" or "adapter"
    std::string id;
    std::string serial;
    std::string path;
    bool held = false;
};

// Whether another program has the port open: it cannot be opened then.
bool port_held(kavrin::SerialPortLayer& layer, const std::string& name) {
    kavrin::SerialSettings settings;
    settings.name = name;
    try {
        layer.open(settings)->close();
        return false;
    } catch (const kavrin::SerialIoError&) {
        return true;
    }
}

std::vector<Listed> list_devices(kavrin::SerialPortLayer& serial_layer, bool json) {
    std::vector<Listed> listed;
    // Trying a claim prints the bridge's lines; they are no part of the list.
    kavrin::set_console_sink([](std::string_view) {});
    for (const auto& bridge : msg::connected_bridges()) {
        const auto state = msg::probe_bridge(bridge.path);
        if (state == msg::BridgeState::Gone) continue;
        listed.push_back({"bridge", bridge.serial.empty() ? bridge.path : bridge.serial, bridge.serial, bridge.path,
                          state == msg::BridgeState::HeldByOtherProgram});
    }
    for (const auto& adapter : rs232::list_adapters(serial_layer)) {
        listed.push_back({"adapter", adapter.path, adapter.serial, adapter.path, port_held(serial_layer, adapter.path)});
    }
    console_to_stderr(json);
    return listed;
}

struct ListCommand {
    bool json = false;
    UnitOptions unit;
};

int list(const ListCommand& command) {
    const bool json = command.json;
    const UnitOptions& options = command.unit;
    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.serial, 5047, 1, 0.0, options.simulate_count);
    std::shared_ptr<kavrin::SerialPortLayer> serial_layer =
        unit ? unit->rack().serial_layer() : rs232::system_serial_layer();

    const auto listed = list_devices(*serial_layer, json);
    if (json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto& d : listed) {
            nlohmann::ordered_json j;
            j["type"] = d.type;
            j["id"] = d.id;
            j["serial_number"] = d.serial;
            j["path"] = d.path;
            j["held_by_another_program"] = d.held;
            all.push_back(j);
        }
        json_line(all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return EXIT_OK;
    }
    if (listed.empty()) {
        kavrin::line("No bridge or adapter connected.");
        return EXIT_OK;
    }
    std::string text = kavrin::format("%-8s %-20s %-16s %-5s %s\n", "Type", "Id", "Serial number", "Held", "Path");
    for (const auto& d : listed) {
        text += kavrin::format("%-8s %-20s %-16s %-5s %s\n", d.type.c_str(), d.id.c_str(),
                               d.serial.empty() ? "-" : d.serial.c_str(), d.held ? "yes" : "no", d.path.c_str());
    }
    kavrin::out(text);
    return EXIT_OK;
}

Subcommand::Run define(CLI::App& app) {
    auto command = std::make_shared<ListCommand>();
    add_flag(app, "--json", command->json, "the list as JSON");
    add_flag(app, "--serial", command->unit.serial, "list virtual units on FTDI adapters (with --simulate)");
    add_simulate(app, command->unit,
                 kavrin::format("N virtual units (1 to %d, default 1), on USB bridges, or on\n"
                                "FTDI adapters with --serial",
                                MAX_SIMULATED));
    return [command] { return list(*command); };
}

const Subcommand registration{
    "list", "list the connected bridges and adapters",
    "Lists every connected USB bridge and FTDI adapter: the id that --device takes\n"
    "(a bridge's serial number, or its path when it has none; an adapter's port\n"
    "name), its serial number, and whether another program holds it (a bridge is\n"
    "tried with a claim that is given back at once; an adapter with opening it).\n"
    "With --json, one JSON array on standard output.\n",
    define};

}  // namespace

}  // namespace console
