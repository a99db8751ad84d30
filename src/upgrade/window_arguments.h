#pragma once
// The window program's command line, the same on every platform: no
// arguments, or --simulate; -h/--help (and /? on Windows) shows the usage.
#include <optional>
#include <string>

namespace kavrin_upgrade {

struct WindowArguments {
    bool simulate = false;
    // Set when the program ends here: 0 after the usage was shown, 2 after
    // a wrong argument was named (with the usage).
    std::optional<int> exit_status;
    // What was written to the console then (for a program without one to
    // show otherwise).
    std::string said;
};

WindowArguments read_window_arguments(int argc, const char* const* argv);

}  // namespace kavrin_upgrade
