#include "upgrade/window_arguments.h"

#include <string>

#include "util/console.h"

namespace kavrin_upgrade {

namespace {

const char* const USAGE =
    "Usage: kavrin_upgrade [--simulate]\n"
    "  --simulate  plug a virtual unit in a moment after start (no hardware needed)\n";

bool asks_for_help(const std::string& arg) {
#ifdef _WIN32
    if (arg == "/?") return true;
#endif
    return arg == "-h" || arg == "--help";
}

}  // namespace

WindowArguments read_window_arguments(int argc, const char* const* argv) {
    WindowArguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--simulate") {
            arguments.simulate = true;
        } else if (asks_for_help(arg)) {
            arguments.said = USAGE;
            kavrin::out(arguments.said);
            arguments.exit_status = 0;
            return arguments;
        } else {
            arguments.said = "kavrin_upgrade: unknown argument '" + arg + "'\n" + USAGE;
            kavrin::out(arguments.said);
            arguments.exit_status = 2;
            return arguments;
        }
    }
    return arguments;
}

}  // namespace kavrin_upgrade
