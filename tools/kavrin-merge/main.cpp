// kavrin-merge BOOT.hex APP.hex OUT.hex: joins a bootloader image and an
// application image into one HEX file.
#include <string>
#include <vector>

#include "bootloader/intelhex.h"

int main(int argc, char** argv) {
    return intelhex::command_line(std::vector<std::string>(argv, argv + argc));
}
