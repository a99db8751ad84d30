#pragma once
// CRC-16/XMODEM of the bootloader frames: polynomial 0x1021, initial value 0,
// most significant bit first, no reflection, no final exclusive-or.
#include <cstdint>

#include "util/bytes.h"

namespace crc16 {

// The CRC register after all of `data` (0 for no data).
uint16_t crc16_value(const kavrin::Bytes& data);

// The two CRC bytes as they go on the link: low byte first, then high byte.
kavrin::Bytes crc16(const kavrin::Bytes& data);

}  // namespace crc16
