#pragma once
// Image forms: the ImageTable (start address -> bytes, ascending, as read
// from a HEX file or compiled in) and the FlatMemory of the 64 KiB program
// space.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "bootloader/protocol/models.h"

namespace kavrin {

using ImageTable = std::map<uint32_t, std::vector<uint8_t>>;

constexpr size_t FLAT_MEMORY_SIZE = 0x10000;
using FlatMemory = std::array<uint8_t, FLAT_MEMORY_SIZE>;

// The header every application carries after its entry jump: hardware id,
// revision and version, one byte each from 0x0604.
constexpr uint32_t IMAGE_HEADER_ADDRESS = 0x0604;
constexpr size_t IMAGE_HEADER_SIZE = 3;
struct ImageHeader {
    int hardware_id = 0;
    int revision = 0;
    int version = 0;
    int model() const { return commands::model_number(hardware_id); }
};
// The header from its three bytes (`at` points at the byte of 0x0604).
inline ImageHeader image_header_at(const uint8_t* at) { return {at[0], at[1], at[2]}; }
inline ImageHeader image_header(const FlatMemory& memory) { return image_header_at(&memory[IMAGE_HEADER_ADDRESS]); }

}  // namespace kavrin
