// kavrin-merge BOOT.hex APP.hex OUT.hex: joins a bootloader image and an
// application image into one HEX file.
#include <string>
#include <vector>

#include "bootloader/image/intelhex.h"
#include "common/cli_text.h"
#include "util/console_code_page.h"

int main(int argc, char** argv) {
    kavrin::use_utf8_console_output();  // file names beyond ASCII, on Windows too
    const std::string name = argc > 0 ? argv[0] : "kavrin-merge";
    std::vector<std::string> files;
    CLI::App app("Will merge the bootloader and application hexfile.", name);
    app.set_help_flag("-h,--help");
    app.allow_windows_style_options(false);  // "/path/boot.hex" is a path, on Windows too
    app.add_option("FILES", files);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        intelhex::print_merge_usage(name);
        return 0;
    } catch (const CLI::ParseError&) {
        // An unknown option: the usage lines, as for a wrong number of files.
        return intelhex::command_line({name});
    }
    // Any number of files but three ends with the usage lines, reading nothing.
    std::vector<std::string> args{name};
    args.insert(args.end(), files.begin(), files.end());
    return intelhex::command_line(args);
}
