#include "bootloader/link/crc16.h"

#include <array>

namespace crc16 {
namespace {

// One step per byte instead of eight per bit: the register's effect of each
// possible top byte, worked out once at compile time.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned top = 0; top < 256; ++top) {
        uint16_t reg = static_cast<uint16_t>(top << 8);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(reg << 1);
        }
        table[top] = reg;
    }
    return table;
}

constexpr auto TABLE = make_table();

}  // namespace

uint16_t crc16_value(const kavrin::Bytes& data) {
    uint16_t reg = 0;
    for (uint8_t byte : data) {
        reg = static_cast<uint16_t>((reg << 8) ^ TABLE[((reg >> 8) ^ byte) & 0xFF]);
    }
    return reg;
}

kavrin::Bytes crc16(const kavrin::Bytes& data) {
    uint16_t reg = crc16_value(data);
    return {static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8)};
}

}  // namespace crc16
