// Image layout and the hardware compatibility check.
#include "bootloader/image/image_check.h"

#include <algorithm>
#include <utility>

#include "bootloader/protocol/bootloader_info.h"
#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace commands {

namespace {

constexpr uint32_t APPLICATION_START = 0x0600;
constexpr uint32_t PROGRAM_END = 0xFFFF;
// The PIC18's configuration words; the build keeps them in the HEX file.
constexpr uint32_t CONFIG_START = 0x300000;
constexpr uint32_t CONFIG_END = 0x30000F;
// Where PIC18 tool chains put the data EEPROM in a HEX file.
constexpr uint32_t EEPROM_START = 0xF00000;
// More ranges than this in one warning are counted, not listed.
constexpr size_t LISTED_RANGES = 4;

// First and last address of a piece of data, both inclusive.
using Range = std::pair<uint32_t, uint32_t>;

// The address ranges of one kind of left-out data, joined where they touch
// or overlap, as "0x%06x..0x%06x, ...".
std::string ranges_text(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> joined;
    for (const auto& range : ranges) {
        if (!joined.empty() && range.first <= joined.back().second + 1)
            joined.back().second = std::max(joined.back().second, range.second);
        else
            joined.push_back(range);
    }
    std::string text;
    for (size_t i = 0; i < joined.size() && i < LISTED_RANGES; ++i)
        text += kavrin::format("%s0x%06x..0x%06x", i ? ", " : "", joined[i].first, joined[i].second);
    if (joined.size() > LISTED_RANGES)
        text += kavrin::format(" and %zu more ranges", joined.size() - LISTED_RANGES);
    return text;
}

// Pairs of different hardware ids whose units run the same image.
bool compatible_ids(int image_id, int unit_id) {
    if (image_id == 47 && unit_id == 48) {
        kavrin::line("Programming a 5048 device with the standard 5047 program.");
        return true;
    }
    return (image_id == 31 || image_id == 32) && (unit_id == 23 || unit_id == 24);
}

}  // namespace

MemoryImage convert_dict_to_memory(const kavrin::ImageTable& app, uint32_t startaddr, uint32_t endaddr) {
    MemoryImage result;
    auto& [memory, appsize] = result;
    memory.fill(0xFF);
    appsize = 0;
    for (const auto& [address, data] : app) {
        if (address < startaddr || address > endaddr || address >= kavrin::FLAT_MEMORY_SIZE) continue;
        const size_t taken = std::min(data.size(), kavrin::FLAT_MEMORY_SIZE - address);
        std::copy_n(data.begin(), taken, memory.begin() + address);
        appsize += taken;
    }
    return result;
}

bool validate_before_flash(const kavrin::FlatMemory& memory) {
    if (!bootloader_info() || bootloader_info()->error) {
        kavrin::line("Error: No bootloader information!");
        return false;
    }
    const kavrin::ImageHeader header = kavrin::image_header(memory);
    const int image_id = header.hardware_id;
    const int unit_id = bootloader_info()->hardwareid;
    kavrin::line(kavrin::format("Hardware id: %d/%d", unit_id, image_id));
    if (image_id != unit_id && !compatible_ids(image_id, unit_id)) {
        kavrin::line(kavrin::format("Error: Wrong hardware! (%d!=%d)", image_id, unit_id));
        return false;
    }
    const int revision = header.revision;
    if (revision != bootloader_info()->revisionid) {
        kavrin::line(kavrin::format("Error: Wrong revision! (unit %d, image %d)", bootloader_info()->revisionid,
                                    revision));
        return false;
    }
    kavrin::line(kavrin::format("Fileinfo: hardwareID=%d revision=%d", header.model(), revision));
    kavrin::line("");
    return true;
}

std::vector<std::string> left_out_warnings(const kavrin::ImageTable& whole) {
    std::vector<Range> bootloader, above, eeprom;
    for (const auto& [address, data] : whole) {
        if (data.empty()) continue;
        // 64-bit: a record near 0xFFFFFF may run past 24 bits.
        const uint64_t end = uint64_t{address} + data.size() - 1;
        const Range range{address, static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX))};
        if (address < APPLICATION_START)
            bootloader.push_back(range);  // dropped whole, its bytes from 0x0600 on too
        else if (address <= PROGRAM_END && end > PROGRAM_END)
            above.push_back({PROGRAM_END + 1, range.second});  // the tail beyond the flat memory
        else if (address >= EEPROM_START)
            eeprom.push_back(range);
        else if (address > PROGRAM_END && (address < CONFIG_START || address > CONFIG_END))
            above.push_back(range);
    }
    std::vector<std::string> warnings;
    if (!bootloader.empty())
        warnings.push_back("Warning: the HEX file has data in the bootloader area (0x000000..0x0005ff) at " +
                           ranges_text(bootloader) + "; it is not programmed.");
    if (!above.empty())
        warnings.push_back("Warning: the HEX file has data above the program space (0x00ffff) at " +
                           ranges_text(above) + "; it is not programmed.");
    if (!eeprom.empty())
        warnings.push_back("Warning: the HEX file has EEPROM data at " + ranges_text(eeprom) +
                           "; it is not programmed.");
    return warnings;
}

std::optional<kavrin::ImageTable> read_hex_to_program(const std::string& filename) {
    // Read whole, so that what the run leaves out can be told.
    auto table = intelhex::read_intelhex(filename);
    if (!table) return std::nullopt;
    for (const auto& warning : left_out_warnings(*table)) kavrin::line(warning);
    // Bootloader records, configuration bytes and anything above 0xFFFF drop
    // out; only a record's start address counts.
    std::erase_if(*table, [](const auto& entry) {
        return entry.first < APPLICATION_START || entry.first > PROGRAM_END;
    });
    return table;
}

std::optional<MemoryImage> parse_intelhex(const std::string& filename) {
    const auto table = read_hex_to_program(filename);
    if (!table) {
        kavrin::line(kavrin::format("Error: Could not read %s!", filename.c_str()));
        return std::nullopt;
    }
    auto image = std::make_optional(convert_dict_to_memory(*table));
    if (!validate_before_flash(image->first)) return std::nullopt;
    return image;
}

std::optional<Gap> first_gap(const kavrin::ImageTable& app) {
    uint32_t covered_to = 0x0600;  // everything below is covered (or not the program space)
    for (const auto& [address, data] : app) {
        if (address > 0xFFFF) break;
        if (address > covered_to) return Gap{covered_to, address - 1};
        covered_to = std::max<uint32_t>(covered_to, address + static_cast<uint32_t>(data.size()));
    }
    return std::nullopt;
}

std::string gap_text(const Gap& gap) {
    return kavrin::format("The image's first gap: no data at 0x%04x..0x%04x.", gap.first, gap.last);
}

}  // namespace commands
