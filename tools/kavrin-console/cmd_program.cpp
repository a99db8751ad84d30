// kavrin-console program [FILE.hex]: one programming run, of the embedded
// image or of a HEX file.
#include <optional>
#include <string>

#include "bootloader/cmd.h"
#include "bootloader/image_check.h"
#include "bootloader/intelhex.h"
#include "bootloader/program_run.h"
#include "console_cli.h"
#include "prog/prog.h"
#include "simulate.h"
#include "util/console.h"

namespace console {

namespace {

struct Header {
    int model;
    int revision;
};

// Model number and revision named in a HEX file's ImageHeader, or absent
// when the file cannot be read. A malformed file raises the reader's error.
std::optional<Header> hex_file_header(const std::string& path) {
    auto table = intelhex::read_intelhex(path, 0x0600, 0xFFFF);
    if (!table) return std::nullopt;
    auto image = std::make_unique<commands::MemoryImage>(commands::convert_dict_to_memory(*table));
    return Header{5000 + image->first[0x0604], image->first[0x0605]};
}

void print_statuses(cmd::StatusQueue& queue) {
    std::string posted;
    while (auto code = queue.take(0)) posted += (posted.empty() ? "" : ", ") + *code;
    if (!posted.empty()) kavrin::line("Status: " + posted);
}

int program(const Args& args) {
    const UnitOptions options = parse_unit_options(args, 1);
    commands::ImageSource image = std::cref(prog::prog());
    Header header{prog::hw, prog::rev};
    if (!options.positional.empty()) {
        const std::string& path = options.positional.front();
        // Read the file before waiting for a unit: a bad file ends the run
        // at once, with nothing touched.
        auto file_header = hex_file_header(path);
        if (!file_header) {
            kavrin::line(kavrin::format("Error: Could not read %s!", path.c_str()));
            return EXIT_FAILED;
        }
        header = *file_header;
        image = path;
    }
    const int app_baud = options.app_baud.value_or(application_baudrate_for(header.model));

    // The virtual unit is one the image is made for.
    std::optional<SimulatedUnit> unit;
    if (options.simulate) unit.emplace(options.serial, header.model, header.revision);

    cmd::StatusQueue queue;
    const bool ok = commands::program_unit(image, false, &queue, !options.serial, app_baud,
                                           options.boot_baud);
    queue.put(ok ? cmd::SUCCESS : cmd::ERROR);
    print_statuses(queue);
    return ok ? EXIT_OK : EXIT_FAILED;
}

const Subcommand registration{
    "program", "[FILE.hex] [--serial] [--app-baud N] [--boot-baud N] [--simulate]",
    "program a unit with the embedded image or a HEX file",
    std::string("Waits for the unit, enters its bootloader, checks that the image fits the\n"
                "unit, erases, writes, reads back, compares and starts the new application.\n"
                "Without FILE.hex the image built into this program is written. The\n"
                "application rate defaults to 115200 for model 5047 and 4800 otherwise.\n"
                "Press q while waiting for the unit to give up.\n\nOptions:\n") +
        UNIT_OPTIONS_HELP,
    program};

}  // namespace

}  // namespace console
