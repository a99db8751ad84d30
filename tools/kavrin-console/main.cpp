// kavrin-console: the developer's entry to the upgrader's functions.
#include "bootloader/msg.h"
#include "console_cli.h"

int main(int argc, char** argv) {
    msg::setup();
    return console::run(console::Args(argv + 1, argv + argc));
}
