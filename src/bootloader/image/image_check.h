#pragma once
// From an image table to the flat program memory that is written to the
// unit, and the check that an image fits the connected unit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootloader/image/image.h"

namespace commands {

// A FlatMemory together with `appsize`, the number of bytes taken into it.
using MemoryImage = std::pair<kavrin::FlatMemory, size_t>;

// Lays out the entries whose start address lies in [startaddr, endaddr] in a
// fresh FlatMemory (0xFF elsewhere), in ascending address order, so where
// entries overlap the higher start address stands. `appsize` counts the bytes
// copied: overlapping bytes count twice, gaps nothing. Bytes beyond 0xFFFF
// have no place in the memory and are dropped.
MemoryImage convert_dict_to_memory(const kavrin::ImageTable& app, uint32_t startaddr = 0x0600,
                                   uint32_t endaddr = 0xFFFF);

// The first span of 0x0600..0xFFFF (first and last address) that no entry
// of `app` covers although data follows above it: a gap in the image, or
// the addresses below its first entry when it starts above 0x0600.
struct Gap {
    uint32_t first = 0;
    uint32_t last = 0;
};
std::optional<Gap> first_gap(const kavrin::ImageTable& app);
// "The image's first gap: no data at 0x0a10..0x7fff."
std::string gap_text(const Gap& gap);

// True when the image's header (hardware id at 0x0604, revision at 0x0605)
// fits the unit described by `bootloader_info`; prints the verdict.
bool validate_before_flash(const kavrin::FlatMemory& memory);

// What a programming run leaves out of a HEX file read whole: one warning
// line per kind (data in the bootloader area 0x0000..0x05FF, data above the
// program space, EEPROM data at 0xF00000 and up), with its address ranges.
// The configuration bytes at 0x300000 are no warning: the build keeps them.
std::vector<std::string> left_out_warnings(const kavrin::ImageTable& whole);

// Reads a HEX file to program: the entries that start in 0x0600..0xFFFF,
// as intelhex::read_intelhex(filename, 0x0600, 0xFFFF) gives them, after
// printing the lines of `left_out_warnings`. Absent, with no line of its
// own, when the file cannot be read; a malformed file raises HexError.
std::optional<kavrin::ImageTable> read_hex_to_program(const std::string& filename);

// Reads an application HEX file (0x0600..0xFFFF), lays it out and checks it.
// Absent when the file cannot be read or the image does not fit the unit. A
// malformed file raises the reader's intelhex::HexError.
std::optional<MemoryImage> parse_intelhex(const std::string& filename);

}  // namespace commands
