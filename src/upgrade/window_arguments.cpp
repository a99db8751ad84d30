/*
 * Turns the command line into a WindowArguments. One left-to-right pass stops at the first help
 * request or refusal, and a last check ties the fault to the simulation. Both early ends print
 * their text, keep it in said and set exit_status: 0 for help, 2 for a refusal. The caller's fault
 * names decide whether --sim-fault exists: with an empty list the usage omits it and the pass
 * refuses it as unknown.
 */
#include "upgrade/window_arguments.h"

#include <algorithm>
#include <string>

#include "util/console.h"

namespace kavrin_upgrade {

namespace {

std::string usage(const std::vector<std::string>& fault_names) {
    std::string text =
        "Usage: kavrin_upgrade [--simulate]\n"
        "  --simulate  plug a virtual unit in a moment after start (no hardware needed)\n";
    if (fault_names.empty()) return text;
    text += "  --sim-fault F  with --simulate: a fault at a named moment, one of\n   ";
    for (size_t i = 0; i < fault_names.size(); ++i)
        text += " " + fault_names[i] + (i + 1 < fault_names.size() ? "," : "\n");
    return text;
}

bool asks_for_help(const std::string& arg) {
#ifdef _WIN32
    if (arg == "/?") return true;
#endif
    return arg == "-h" || arg == "--help";
}

}  // namespace

WindowArguments read_window_arguments(int argc, const char* const* argv,
                                      const std::vector<std::string>& fault_names) {
    WindowArguments arguments;
    // Clears a fault accepted earlier, so a refused command line carries none; simulate stays as
    // the pass left it.
    const auto refuse = [&](const std::string& why) {
        arguments.sim_fault.clear();
        arguments.said = "kavrin_upgrade: " + why + "\n" + usage(fault_names);
        kavrin::out(arguments.said);
        arguments.exit_status = 2;
        return arguments;
    };
    bool fault_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--simulate") {
            arguments.simulate = true;
        } else if ((arg == "--sim-fault" || arg.rfind("--sim-fault=", 0) == 0) && !fault_names.empty()) {
            // The same names, and the same refusal, as the console program's.
            std::string name;
            if (arg == "--sim-fault") {
                if (i + 1 >= argc) return refuse("--sim-fault needs a value");
                // Moves past the value, or the loop would read it as an argument of its own.
                name = argv[++i];
            } else {
                name = arg.substr(std::string("--sim-fault=").size());
            }
            if (std::find(fault_names.begin(), fault_names.end(), name) == fault_names.end())
                return refuse("--sim-fault does not know the fault '" + name + "'");
            // When the option is repeated, the last name wins.
            arguments.sim_fault = name;
            fault_given = true;
        } else if (asks_for_help(arg)) {
            arguments.said = usage(fault_names);
            kavrin::out(arguments.said);
            arguments.exit_status = 0;
            return arguments;
        } else {
            return refuse("unknown argument '" + arg + "'");
        }
    }
    // Tested after the loop so that the order is free: "--sim-fault F --simulate" passes too.
    if (fault_given && !arguments.simulate) return refuse("--sim-fault needs --simulate");
    return arguments;
}

}  // namespace kavrin_upgrade
