// Image layout in flat memory and the hardware compatibility check.
#include <gtest/gtest.h>

#include "support/test_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bootloader/protocol/bootloader_info.h"
#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "util/console.h"

using kavrin::ImageTable;

namespace {

// The range is half-open: `to` itself is not looked at, so memory.size() is a valid end. An empty
// range counts as erased.
bool all_erased(const kavrin::FlatMemory& memory, size_t from, size_t to) {
    return std::all_of(memory.begin() + from, memory.begin() + to, [](uint8_t b) { return b == 0xFF; });
}

// The entry at 0x05FF shows that the start address decides: its second and third bytes would land
// on 0x0600 and 0x0601, yet the entry is skipped whole. 0x10000 is the first address past the
// memory. With nothing copied, appsize stays 0 and each byte keeps the erased value 0xFF.
TEST(image_convert, entries_outside_the_area_are_skipped) {
    const auto [memory, appsize] = commands::convert_dict_to_memory(
        {{0x0000, {1, 2}}, {0x05FF, {3, 4, 5}}, {0x10000, {6}}, {0x300000, {7, 8}}});
    EXPECT_EQ(appsize, 0u);
    EXPECT_TRUE(all_erased(memory, 0, memory.size()));
}

TEST(image_convert, edges_overlaps_and_limits) {
    {
        // 0xFFFF is the last address that is accepted. appsize is a count of data bytes, not the
        // distance to the highest address: 1 + 3 gives 4, although the two entries lie almost 64
        // KiB apart.
        const auto [memory, appsize] = commands::convert_dict_to_memory({{0xFFFF, {0x42}}, {0x0600, {1, 2, 3}}});
        EXPECT_EQ(memory[0xFFFF], 0x42);
        EXPECT_EQ(memory[0x0600], 1);
        EXPECT_EQ(appsize, 4u);
        // The range starts right after the three bytes at 0x0600 and stops before 0xFFFF, which
        // holds 0x42.
        EXPECT_TRUE(all_erased(memory, 0x0603, 0xFFFF));
    }
    {
        // The later start address stands; appsize counts both entries in full.
        const auto [memory, appsize] =
            commands::convert_dict_to_memory({{0x0600, {1, 1, 1, 1}}, {0x0602, {2, 2, 2, 2}}});
        // The second entry overwrites 0x0602 and 0x0603 of the first. Six cells are written, and
        // the seventh, 0x0606, proves that nothing runs past the end.
        EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 0x0600, memory.begin() + 0x0607),
                  (std::vector<uint8_t>{1, 1, 2, 2, 2, 2, 0xFF}));
        // 4 + 4, although the overlap leaves just six bytes written.
        EXPECT_EQ(appsize, 8u);
    }
    {
        // An entry running past 0xFFFF: its bytes beyond the memory are dropped
        // and not counted, so 0x0600 + appsize never points past the memory.
        const auto [memory, appsize] = commands::convert_dict_to_memory({{0xFFFE, {1, 2, 3, 4}}});
        // Two of the four bytes fit, at 0xFFFE and 0xFFFF, which is also why appsize is 2.
        EXPECT_EQ(memory[0xFFFE], 1);
        EXPECT_EQ(memory[0xFFFF], 2);
        EXPECT_EQ(appsize, 2u);
    }
    {
        // Only the start address is tested against the bounds, and never beyond the memory.
        const auto [memory, appsize] =
            commands::convert_dict_to_memory({{0x0100, {1, 2}}, {0x01FF, {3, 4}}, {0x10000, {5}}}, 0x0100, 0x1FFFF);
        // This is the second byte of the entry that starts at 0x01FF. The entry at 0x10000 lies
        // within the upper bound passed here but outside the memory, so it adds nothing and
        // appsize is 2 + 2.
        EXPECT_EQ(memory[0x0200], 4);
        EXPECT_EQ(appsize, 4u);
    }
}

// Sets up both sides of the hardware check: connect_unit fills the shared bootloader record that
// validate_before_flash compares with, and image builds a memory with just a header in it. The
// record outlives a single test, so it has to be cleared after each one.
class image_validate : public ::testing::Test {
protected:
    // Without this, a unit connected by one test would still be there in the next, and the test
    // that expects a refusal without bootloader information would depend on the order of the
    // tests.
    void TearDown() override { commands::bootloader_info().reset(); }

    // Replaces the whole record, so a test can call it repeatedly and nothing of the previous unit
    // remains. Both values are cut to one byte; the console shows the hardware id with 5000 added,
    // 47 as 5047.
    static void connect_unit(int hardwareid, int revisionid) {
        commands::BootloaderInfo info;
        info.hardwareid = static_cast<uint8_t>(hardwareid);
        info.revisionid = static_cast<uint8_t>(revisionid);
        commands::bootloader_info() = info;
    }
    // The header sits at 0x0604: hardware id, revision, version, then a zero. The rest of the
    // memory stays erased, so a verdict can rest on these bytes alone. The byte count that comes
    // with the memory is dropped.
    static kavrin::FlatMemory image(int hardwareid, int revision, int version = 74) {
        return commands::convert_dict_to_memory(
                   {{0x0604, {static_cast<uint8_t>(hardwareid), static_cast<uint8_t>(revision),
                              static_cast<uint8_t>(version), 0}}})
            .first;
    }
};

// Compatibility has a direction: image 47 runs on unit 48, but image 48 is refused on unit 47, and
// likewise 31 is accepted on 23 but not 23 on 31. The hardware is judged before the revision, so
// the last case prints the 5048 notice first and the revision error after it. The first console
// line gives unit/image, while the hardware error gives image!=unit: image 48 on unit 47 prints
// 47/48 and then 48!=47.
TEST_F(image_validate, verdicts_and_console) {
    const struct {
        int image_id, image_rev, unit_id, unit_rev;
        bool accepted;
        const char* console;
    } cases[] = {
        {47, 1, 47, 1, true, "Hardware id: 47/47\nFileinfo: hardwareID=5047 revision=1\n\n"},
        {47, 1, 48, 1, true,
         "Hardware id: 48/47\nProgramming a 5048 device with the standard 5047 program.\n"
         "Fileinfo: hardwareID=5047 revision=1\n\n"},
        {48, 1, 47, 1, false, "Hardware id: 47/48\nError: Wrong hardware! (48!=47)\n"},
        {31, 2, 23, 2, true, "Hardware id: 23/31\nFileinfo: hardwareID=5031 revision=2\n\n"},
        {32, 2, 24, 2, true, "Hardware id: 24/32\nFileinfo: hardwareID=5032 revision=2\n\n"},
        {31, 2, 24, 2, true, "Hardware id: 24/31\nFileinfo: hardwareID=5031 revision=2\n\n"},
        {23, 2, 31, 2, false, "Hardware id: 31/23\nError: Wrong hardware! (23!=31)\n"},
        {47, 2, 47, 1, false, "Hardware id: 47/47\nError: Wrong revision! (unit 1, image 2)\n"},
        {47, 2, 48, 1, false,
         "Hardware id: 48/47\nProgramming a 5048 device with the standard 5047 program.\n"
         "Error: Wrong revision! (unit 1, image 2)\n"},
    };
    // The capture is made anew for each case, because the console text is compared in full and
    // must not contain output of an earlier case.
    for (const auto& c : cases) {
        connect_unit(c.unit_id, c.unit_rev);
        kavrin::ConsoleCapture console;
        EXPECT_EQ(commands::validate_before_flash(image(c.image_id, c.image_rev)), c.accepted)
            << c.image_id << " on " << c.unit_id;
        EXPECT_EQ(console.text(), c.console);
    }
}

// The same four version bytes, both extremes included, are tried on a unit that accepts the image
// and on one that refuses it; neither verdict may change.
TEST_F(image_validate, version_byte_takes_no_part) {
    connect_unit(47, 1);
    kavrin::ConsoleCapture console;
    for (int version : {0, 1, 74, 255}) EXPECT_TRUE(commands::validate_before_flash(image(47, 1, version)));
    // Hardware 48 takes a 47 image, so the refusal comes from the revision alone: the unit has 2,
    // the image 1.
    connect_unit(48, 2);
    for (int version : {0, 1, 74, 255}) EXPECT_FALSE(commands::validate_before_flash(image(47, 1, version)));
}

TEST_F(image_validate, refused_without_bootloader_information) {
    kavrin::ConsoleCapture console;
    EXPECT_FALSE(commands::validate_before_flash(image(47, 1)));
    // A record that carries an error text is refused just like a missing record, so its presence
    // alone is not enough to pass.
    commands::BootloaderInfo error_record;
    error_record.error = "Version not supported.";
    commands::bootloader_info() = error_record;
    EXPECT_FALSE(commands::validate_before_flash(image(47, 1)));
    EXPECT_TRUE(console.contains("Error: No bootloader information!"));
}

// Adds real HEX files to the hardware check. Deriving from image_validate keeps its TearDown, so a
// unit connected here is forgotten after the test as well.
class image_parse : public image_validate {
protected:
    void SetUp() override {
    }
    std::string file(const std::string& name, const ImageTable& table) const {
        const auto path = folder_.file(name);
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before its path is handed to a reader.
        std::ofstream(path) << intelhex::write_intelhex(table);
        return path;
    }
    kavrin::testing::TestFolder folder_;
};

TEST_F(image_parse, reads_the_application_area_only) {
    connect_unit(47, 1);
    const auto path = file("app.hex", {{0x0000, {9, 9}},
                                       {0x0600, {0x47, 0xEF, 0x52, 0xF0}},
                                       {0x0604, {47, 1, 74, 0}},
                                       {0x300000, {1, 2, 3}}});
    kavrin::ConsoleCapture console;
    const auto image = commands::parse_intelhex(path);
    ASSERT_TRUE(image);
    // The two entries from 0x0600 give 4 + 4 bytes; those at 0x0000 and 0x300000 are not counted.
    // Address 0x0000 therefore still reads as erased below, although the file has a 9 there.
    EXPECT_EQ(image->second, 8u);
    EXPECT_EQ(image->first[0x0000], 0xFF);
    EXPECT_EQ(image->first[0x0600], 0x47);
    EXPECT_TRUE(console.contains("Fileinfo: hardwareID=5047 revision=1"));
}

// A HEX file to program: what the run leaves out is said in one line per
// kind, and the table is the application area's records all the same.
TEST_F(image_parse, data_left_out_is_said_once_per_kind) {
    // These records are in each file of the table below and form the part that must come through
    // whatever else the file holds.
    const kavrin::ImageTable app = {{0x0600, {0x47, 0xEF, 0x52, 0xF0}}, {0x0604, {47, 1, 74, 0}}};
    const kavrin::Bytes row(16, 0xAB);
    const std::string bootloader_line = "Warning: the HEX file has data in the bootloader area (0x000000..0x0005ff) at ";
    const std::string above_line = "Warning: the HEX file has data above the program space (0x00ffff) at ";
    const std::string eeprom_line = "Warning: the HEX file has EEPROM data at ";
    const std::string not_programmed = "; it is not programmed.\n";
    // The warnings come in a fixed order: bootloader, above, EEPROM. Ranges include their last
    // address, and touching records are joined: 16 bytes at 0xF00000 and 16 at 0xF00010 become
    // 0xf00000..0xf0001f. At most four ranges are listed, so six separate ones end in "and 2 more
    // ranges". The 14 configuration bytes from 0x300000 pass silently, but 0x300010 lies behind
    // them and is reported.
    const struct {
        const char* name;
        kavrin::ImageTable extra;
        std::string warnings;
    } cases[] = {
        // The configuration bytes are kept by the build: no warning.
        {"clean", {{0x300000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}}, ""},
        {"eeprom", {{0xF00000, row}, {0xF00010, row}}, eeprom_line + "0xf00000..0xf0001f" + not_programmed},
        {"above",
         {{0x10000, {1, 2, 3, 4}}, {0x200000, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x300010, {1}}},
         above_line + "0x010000..0x010003, 0x200000..0x200007, 0x300010..0x300010" + not_programmed},
        // A record that starts at 0xfff0 is programmed up to 0xffff only.
        {"tail", {{0xFFF0, kavrin::Bytes(32, 0x11)}}, above_line + "0x010000..0x01000f" + not_programmed},
        // A record that starts in the bootloader area is left out whole.
        {"bootloader",
         {{0x0000, {1, 2, 3, 4}}, {0x05F0, kavrin::Bytes(32, 0x22)}},
         bootloader_line + "0x000000..0x000003, 0x0005f0..0x00060f" + not_programmed},
        {"all",
         {{0x0100, row}, {0x1FFFF, {1}}, {0x300000, {1}}, {0xF000F0, row}},
         bootloader_line + "0x000100..0x00010f" + not_programmed + above_line + "0x01ffff..0x01ffff" +
             not_programmed + eeprom_line + "0xf000f0..0xf000ff" + not_programmed},
        {"many",
         {{0xF00000, row}, {0xF00020, row}, {0xF00040, row}, {0xF00060, row}, {0xF00080, row}, {0xF000A0, row}},
         eeprom_line + "0xf00000..0xf0000f, 0xf00020..0xf0002f, 0xf00040..0xf0004f, 0xf00060..0xf0006f "
                       "and 2 more ranges" + not_programmed},
    };
    for (const auto& c : cases) {
        kavrin::ImageTable table = app;
        // No extra entry starts at 0x0600 or 0x0604, so the application records survive the merge
        // unchanged.
        table.insert(c.extra.begin(), c.extra.end());
        const auto path = file(std::string(c.name) + ".hex", table);
        kavrin::ConsoleCapture console;
        const auto read = commands::read_hex_to_program(path);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(console.text(), c.warnings) << c.name;
        // The warnings do not alter the table. In the "tail" case the record at 0xFFF0 stays in it
        // with all 32 bytes, since its start address is in range, even though the warning names
        // its upper 16.
        EXPECT_EQ(*read, intelhex::read_intelhex(path, 0x0600, 0xFFFF)) << c.name;
    }
    EXPECT_FALSE(commands::read_hex_to_program(folder_.file("missing.hex")));
}

// Failures arrive in two ways: a missing file or unsuitable hardware gives an empty result and a
// console message, while a damaged file throws HexError through parse_intelhex, so callers have to
// handle both.
TEST_F(image_parse, failures) {
    connect_unit(48, 1);
    kavrin::ConsoleCapture console;
    const auto missing = folder_.file("missing.hex");
    EXPECT_FALSE(commands::parse_intelhex(missing));
    EXPECT_TRUE(console.contains("Error: Could not read " + missing + "!"));

    EXPECT_FALSE(commands::parse_intelhex(file("other.hex", {{0x0604, {49, 1, 1, 0}}})));
    EXPECT_TRUE(console.contains("Error: Wrong hardware! (49!=48)"));

    const auto bad = folder_.file("bad.hex");
    // The last byte should be 7E for these data bytes; 7F breaks the checksum.
    std::ofstream(bad) << ":0406000047EF52F07F\n";
    EXPECT_THROW(commands::parse_intelhex(bad), intelhex::HexError);
}

}  // namespace
