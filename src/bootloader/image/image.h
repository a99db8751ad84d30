#pragma once
// Image forms: the ImageTable (start address -> bytes, ascending, as read
// from a HEX file or compiled in) and the FlatMemory of the 64 KiB program
// space.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kavrin {

using ImageTable = std::map<uint32_t, std::vector<uint8_t>>;

constexpr size_t FLAT_MEMORY_SIZE = 0x10000;
using FlatMemory = std::array<uint8_t, FLAT_MEMORY_SIZE>;

}  // namespace kavrin
