#include "sim/simulation_faults.h"

#include <iterator>

namespace kavrin::sim {

namespace {

constexpr int ERASE = 3, WRITE = 4, READ = 1, RUN = 8;
// More tries than any command makes.
constexpr int ALWAYS = 1000;

void as_made(UnitConfig&) {}
void no_fault(VirtualUnit&) {}

const SimulationFault FAULTS[] = {
    {"no-unit", "no unit is plugged in", as_made, no_fault, false},
    {"no-bootloader", "the unit's processor is held in reset: its bootloader never answers", as_made,
     [](VirtualUnit& u) { u.hold_in_reset(true); }, true},
    {"old-bootloader", "the unit's bootloader is of version 1.0, which is not supported",
     [](UnitConfig& c) { c.bootloader_version = 0x0100; }, no_fault, true},
    {"erase-refused", "every erase request is refused", as_made, [](VirtualUnit& u) { u.refuse(ERASE, ALWAYS); },
     true},
    {"write-refused", "every write request is refused", as_made, [](VirtualUnit& u) { u.refuse(WRITE, ALWAYS); },
     true},
    // The run's first read is the image header's, before the erase.
    {"reply-lost", "the replies to the first read-back request are lost, all its tries", as_made,
     [](VirtualUnit& u) { u.drop_replies(READ, 3, 1); }, true},
    {"unplugged-erase", "the cable comes out during the second erase request", as_made,
     [](VirtualUnit& u) { u.unplug_on_request(ERASE, 2, 10); }, true},
    {"unplugged-write", "the cable comes out during the fifth write request", as_made,
     [](VirtualUnit& u) { u.unplug_on_request(WRITE, 5, 3); }, true},
    {"start-refused", "every start command is refused: the unit stays in its bootloader", as_made,
     [](VirtualUnit& u) { u.refuse(RUN, ALWAYS); }, true},
    // A busy computer and a good unit: the run ends programmed.
    {"late-unlock", "the computer is busy: its first unlock reply reaches the bootloader 80 ms late", as_made,
     [](VirtualUnit& u) { u.bridge().delay_unlock_replies(1, 0.08); }, true},
    {"silent-application", "the unit's application writes nothing unasked (no debug lines); it still answers the nudge",
     as_made, [](VirtualUnit& u) { u.silence_application(true); }, true},
    {"slow-reader", "the computer is busy: it takes the bridge's reports only every 5 ms, too slowly for a 16 KiB reply",
     as_made, [](VirtualUnit& u) { u.bridge().take_reports_every(0.005); }, true},
};

}  // namespace

const SimulationFault* find_simulation_fault(const std::string& name) {
    for (const auto& fault : FAULTS)
        if (name == fault.name) return &fault;
    return nullptr;
}

bool known_simulation_fault(const std::string& name) { return find_simulation_fault(name) != nullptr; }

std::vector<std::string> simulation_fault_names() {
    std::vector<std::string> names;
    for (const auto& fault : FAULTS) names.emplace_back(fault.name);
    return names;
}

std::string unknown_simulation_fault(const std::string& name) {
    return "--sim-fault does not know the fault '" + name + "'";
}

}  // namespace kavrin::sim
