#pragma once
// The window program's command line, the same on every platform: no
// arguments, or --simulate with perhaps --sim-fault F; -h/--help (and /? on
// Windows) shows the usage.
#include <optional>
#include <string>
#include <vector>

namespace kavrin_upgrade {

struct WindowArguments {
    bool simulate = false;
    // With --simulate: the fault the virtual unit is given ("" for none).
    std::string sim_fault;
    // Set when the program ends here: 0 after the usage was shown, 2 after
    // a wrong argument was named (with the usage).
    std::optional<int> exit_status;
    // What was written to the console then (for a program without one to
    // show otherwise).
    std::string said;
};

// `fault_names`: the faults --sim-fault takes (those of the virtual unit,
// sim/simulation_faults.h); none when empty.
WindowArguments read_window_arguments(int argc, const char* const* argv,
                                      const std::vector<std::string>& fault_names = {});

}  // namespace kavrin_upgrade
