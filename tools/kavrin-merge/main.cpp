// kavrin-merge BOOT.hex APP.hex OUT.hex: joins a bootloader image and an
// application image into one HEX file.
#include <string>
#include <vector>

#include "bootloader/image/intelhex.h"
#include "common/cli_text.h"

int main(int argc, char** argv) {
    const std::string name = argc > 0 ? argv[0] : "kavrin-merge";
    std::vector<std::string> files;
    CLI::App app("Will merge the bootloader and application hexfile.", name);
    app.set_help_flag("-h,--help");
    app.allow_windows_style_options(false);  // "/path/boot.hex" is a path, on Windows too
    app.add_option("FILES", files)->expected(3);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError&) {
        // --help, a wrong number of files or an unknown option: the tool
        // shows its usage lines and ends with status 0, reading nothing, as
        // it always has for a wrong number of arguments (build scripts may
        // rely on it).
        return intelhex::command_line({name});
    }
    // The files are three here: the merge itself.
    return intelhex::command_line({name, files[0], files[1], files[2]});
}
