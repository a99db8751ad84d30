// kavrin-console: the developer's entry to the upgrader's functions.
#include "bootloader/msg.h"
#include "console_cli.h"
#include "json_events.h"
#include "util/worker_context.h"

int main(int argc, char** argv) {
    // The main thread's link and the like live here and are torn down in
    // order when main returns.
    kavrin::WorkerContext context;
    const console::Args args(argv + 1, argv + argc);
    // With --json standard output carries only the events, from the first line on.
    if (console::wants_json(args)) console::console_to_stderr(true);
    msg::setup();
    return console::run(args);
}
