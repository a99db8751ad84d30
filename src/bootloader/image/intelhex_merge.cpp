// Merging a bootloader image with an application image, and the merge tool.
#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace intelhex {

namespace {

constexpr uint32_t APP_START = 0x0600;
// Layout with the bootloader at the top: the jump at address 0 goes to the
// bootloader, and the application's own reset entry moves below it.
constexpr uint32_t TOP_BOOTLOADER_ENTRY = 63490;  // 0xF802
constexpr uint32_t TOP_APP_RESET = 63484;         // 0xF7FC

// Hardware id and revision from the application's header entry.
std::pair<int, int> application_hardware(const kavrin::ImageTable& memory_app) {
    const auto header = memory_app.find(kavrin::IMAGE_HEADER_ADDRESS);
    if (header == memory_app.end() || header->second.size() < 2)
        throw HexError("The application image has no header entry at 0x0604");
    return {header->second[0], header->second[1]};
}

void lay_over(kavrin::ImageTable& memory_app, const kavrin::ImageTable& memory_bootloader) {
    for (const auto& [address, data] : memory_bootloader) memory_app[address] = data;
}

constexpr int EXIT_MERGE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

std::string tool_name(const std::string& started_as) {
    if (started_as.empty()) return "kavrin-merge";
    const auto backslash = started_as.rfind('\\');
    return backslash == std::string::npos ? started_as : started_as.substr(backslash + 1);
}

}  // namespace

kavrin::Bytes _swap_bytes(const kavrin::Bytes& data) {
    kavrin::Bytes swapped;
    swapped.reserve(data.size());
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        swapped.push_back(data[i + 1]);
        swapped.push_back(data[i]);
    }
    return swapped;
}

kavrin::Bytes calculate_goto(uint32_t goto_address) {
    const uint32_t word = goto_address / 2;
    // The two instruction words, high byte first; the unit stores them low
    // byte first.
    const kavrin::Bytes high_first = {0xEF, static_cast<uint8_t>(word & 0xFF),
                                      static_cast<uint8_t>(0xF0 + ((word >> 16) & 0x0F)),
                                      static_cast<uint8_t>((word >> 8) & 0xFF)};
    return _swap_bytes(high_first);
}

std::pair<int, int> bootloader_version(const kavrin::ImageTable& memory_bootloader) {
    if (memory_bootloader.size() < 2)
        throw HexError(kavrin::format("The bootloader image has too few entries (%zu) to hold its version",
                                      memory_bootloader.size()));
    const auto last = memory_bootloader.rbegin();
    const auto second_last = std::next(last);
    const kavrin::Bytes& tail = last->second;
    if (tail.size() > 1) return {tail[tail.size() - 2], tail[tail.size() - 1]};
    if (tail.size() == 1 && !second_last->second.empty()) return {second_last->second.back(), tail[0]};
    throw HexError("The bootloader image ends in empty entries and holds no version");
}

kavrin::ImageTable& merge_hexfile_bootloader_at_address_zero(kavrin::ImageTable& memory_app,
                                                             const kavrin::ImageTable& memory_bootloader) {
    // Everything is checked before the table is changed.
    const auto [major, minor] = bootloader_version(memory_bootloader);
    const auto [hardware, revision] = application_hardware(memory_app);
    const auto reset = memory_app.find(0x0000);
    if (reset == memory_app.end()) throw HexError("The application image has no reset entry at 0x0000");

    kavrin::line(kavrin::format("Bootloader version: %d.%d  Start: 0x%04x AppHardware: %d.%d", major, minor,
                                static_cast<unsigned>(memory_bootloader.begin()->first), commands::model_number(hardware),
                                revision));
    // The application's reset jump becomes its entry point at 0x0600.
    memory_app[APP_START] = reset->second;
    lay_over(memory_app, memory_bootloader);
    return memory_app;
}

kavrin::ImageTable& merge_hexfile(kavrin::ImageTable& memory_app, const kavrin::ImageTable& memory_bootloader) {
    const auto [major, minor] = bootloader_version(memory_bootloader);
    if (!memory_app.contains(0x0000) && !memory_bootloader.contains(0x0000))
        throw HexError("Neither image has an entry at 0x0000");

    kavrin::line(kavrin::format("Bootloader version: %d.%d  Start: 0x%04x", major, minor,
                                static_cast<unsigned>(memory_bootloader.begin()->first)));
    lay_over(memory_app, memory_bootloader);
    kavrin::Bytes reset = memory_app[0x0000];
    memory_app[0x0000] = calculate_goto(TOP_BOOTLOADER_ENTRY);
    memory_app[TOP_APP_RESET] = std::move(reset);
    return memory_app;
}

void print_merge_usage(const std::string& started_as) {
    kavrin::line("Will merge the bootloader and application hexfile.");
    kavrin::line("");
    kavrin::line("Usage:");
    kavrin::line(kavrin::format("%s bootloader.hex app.hex out.hex", tool_name(started_as).c_str()));
}

int command_line(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        print_merge_usage(args.empty() ? std::string() : args.front());
        return EXIT_USAGE;
    }
    const std::string& bootloader_file = args[1];
    const std::string& app_file = args[2];
    const std::string& out_file = args[3];
    // What an input lacks is said with its file's name: inputs given in
    // the wrong order are told apart that way.
    const auto about = [](const std::string& file, const HexError& error) {
        return HexError(file + ": " + error.what());
    };
    try {
        auto memory_bootloader = read_intelhex(bootloader_file, 0x0000, 0xFFFF);
        if (!memory_bootloader) {
            kavrin::line(kavrin::format("Error: Could not read %s!", bootloader_file.c_str()));
            return EXIT_MERGE_FAILED;
        }
        // The full range, so that the application's configuration bytes travel along.
        auto memory_app = read_intelhex(app_file);
        if (!memory_app) {
            kavrin::line(kavrin::format("Error: Could not read %s!", app_file.c_str()));
            return EXIT_MERGE_FAILED;
        }
        try {
            bootloader_version(*memory_bootloader);
        } catch (const HexError& error) {
            throw about(bootloader_file, error);
        }
        // The bootloader's part was checked above: what the merge still
        // refuses is missing from the application.
        try {
            merge_hexfile_bootloader_at_address_zero(*memory_app, *memory_bootloader);
        } catch (const HexError& error) {
            throw about(app_file, error);
        }
        write_file_atomically(out_file, write_intelhex(*memory_app));
    } catch (const HexError& error) {
        kavrin::line(kavrin::format("Error: %s", error.what()));
        return EXIT_MERGE_FAILED;
    }
    return 0;
}

}  // namespace intelhex
