// kavrin-console: the developer's entry to the upgrader's functions.
#include "bootloader/link/msg.h"
#include "console_cli.h"
#include "json_events.h"
#include "util/console.h"
#include "util/console_code_page.h"
#include "util/worker_context.h"

#if defined(_WIN32)
// After the project's headers: windows.h defines ERROR and other names.
#include <windows.h>

#include <cstdio>
#endif

namespace {

#if defined(_WIN32)
// Started by a double click (from Explorer or a shortcut), the program has
// a console window of its own, which closes the moment it ends: the usage
// would flash by unread. Only this process uses the console then.
bool console_is_its_own() {
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

int no_command_in_own_console() {
    console::run({"--help"});
    kavrin::line("\nkavrin-console is a console program: open a command prompt and run it with");
    kavrin::line("a command, for example: kavrin-console program");
    kavrin::out("\nPress Enter to close this window.");
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
    return console::EXIT_USAGE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The main thread's link and the like live here and are torn down in
    // order when main returns.
    kavrin::WorkerContext context;
    kavrin::use_utf8_console_output();
    const console::Args args(argv + 1, argv + argc);
#if defined(_WIN32)
    if (args.empty() && console_is_its_own()) return no_command_in_own_console();
#endif
    // With --json standard output carries only the events, from the first line on.
    if (console::wants_json(args)) console::console_to_stderr(true);
    // With -q standard output carries the result alone.
    if (console::wants_quiet(args)) console::console_to_stderr(true);
    msg::setup();
    return console::run(args);
}
