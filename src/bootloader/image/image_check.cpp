// Image layout and the hardware compatibility check.
#include "bootloader/image/image_check.h"

#include <algorithm>

#include "bootloader/protocol/bootloader_info.h"
#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace commands {

namespace {

constexpr uint32_t HARDWARE_ID_ADDRESS = 0x0604;
constexpr uint32_t REVISION_ADDRESS = 0x0605;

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
    const int image_id = memory[HARDWARE_ID_ADDRESS];
    const int unit_id = bootloader_info()->hardwareid;
    kavrin::line(kavrin::format("Hardware id: %d/%d", unit_id, image_id));
    if (image_id != unit_id && !compatible_ids(image_id, unit_id)) {
        kavrin::line(kavrin::format("Error: Wrong hardware! (%d!=%d)", image_id, unit_id));
        return false;
    }
    const int revision = memory[REVISION_ADDRESS];
    if (revision != bootloader_info()->revisionid) {
        kavrin::line("Error: Wrong revision!");
        return false;
    }
    kavrin::line(kavrin::format("Fileinfo: hardwareID=%d revision=%d", 5000 + image_id, revision));
    kavrin::line("");
    return true;
}

std::optional<MemoryImage> parse_intelhex(const std::string& filename) {
    // Bootloader records, configuration bytes and anything above 0xFFFF drop out.
    const auto table = intelhex::read_intelhex(filename, 0x0600, 0xFFFF);
    if (!table) {
        kavrin::line(kavrin::format("Error: Could not read %s!", filename.c_str()));
        return std::nullopt;
    }
    auto image = std::make_optional(convert_dict_to_memory(*table));
    if (!validate_before_flash(image->first)) return std::nullopt;
    return image;
}

}  // namespace commands
