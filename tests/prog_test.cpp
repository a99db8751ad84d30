// The embedded image built from firmware/ and the sample files themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "prog/prog.h"

namespace {

TEST(prog_embedded, header_constants_and_revision_id) {
    EXPECT_EQ(prog::hw, 5047);
    EXPECT_EQ(prog::rev, 1);
    EXPECT_EQ(prog::ver, 74);
    // Seven characters is the shortest revision accepted, and only lowercase hex digits pass, so a
    // suffix such as "-dirty" would fail.
    const std::string gitrev = prog::gitrev;
    EXPECT_GE(gitrev.size(), 7u);
    EXPECT_TRUE(std::all_of(gitrev.begin(), gitrev.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << gitrev;
}

TEST(prog_embedded, table_layout) {
    const kavrin::ImageTable& table = prog::prog();
    // An assertion, not an expectation: the loop below advances an iterator 2,967 times and then
    // dereferences it, so a shorter table must stop the test here.
    ASSERT_EQ(table.size(), 2968u);

    std::map<size_t, int> sizes;
    for (const auto& [address, data] : table) ++sizes[data.size()];
    // The sizes add up to 47,452 bytes: 2*4 + 8 + 12 + 2964*16.
    EXPECT_EQ(sizes, (std::map<size_t, int>{{4, 2}, {8, 1}, {12, 1}, {16, 2964}}));

    // The first 2,967 entries form one gap-free run 0x0600..0xBF53.
    uint32_t expected = 0x0600;
    auto it = table.begin();
    for (int i = 0; i < 2967; ++i, ++it) {
        ASSERT_EQ(it->first, expected) << "entry " << i;
        expected += static_cast<uint32_t>(it->second.size());
    }
    EXPECT_EQ(expected, 0xBF54u);
    // The loop leaves the iterator on the last entry, which lies far above the run.
    EXPECT_EQ(it->first, 0x300000u);
    EXPECT_EQ(it->second.size(), 8u);

    EXPECT_EQ(table.at(0x0600), (kavrin::Bytes{0x47, 0xEF, 0x52, 0xF0}));
    // The jump holds the target's word address: 0xA48E / 2 = 0x5247, with 0x47 in the first byte
    // and 0x52 in the third.
    EXPECT_EQ(table.at(0x0600), intelhex::calculate_goto(0xA48E));
    EXPECT_EQ(table.at(0x0604), (kavrin::Bytes{47, 1, 74, 0}));
}

TEST(prog_embedded, converts_to_flat_memory) {
    const auto [memory, appsize] = commands::convert_dict_to_memory(prog::prog());
    // 0xBF54 - 0x0600 = 47444, so the 8 bytes at 0x300000 are not counted.
    EXPECT_EQ(appsize, 47444u);
    EXPECT_EQ(memory[0x0604], 47);
    EXPECT_EQ(memory[0x0605], 1);
    EXPECT_EQ(memory[0x0606], 74);
    EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 0x0600, [](uint8_t b) { return b == 0xFF; }));
    // Everything outside the run must read as erased flash, up to the end of the array.
    EXPECT_TRUE(std::all_of(memory.begin() + 0xBF54, memory.end(), [](uint8_t b) { return b == 0xFF; }));
}

// The committed sample HEX files are exactly what their generator makes.
TEST(prog_samples, match_their_generator) {
    if (std::system("python3 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const std::string command =
        std::string("python3 ") + KAVRIN_SOURCE_DIR + "/firmware/make_samples.py --check " + KAVRIN_SOURCE_DIR +
        "/firmware";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Merging the samples and reading the result from 0x0600 gives the table
// that the build embeds.
TEST(prog_samples, merge_gives_the_embedded_table) {
    const std::string firmware = std::string(KAVRIN_SOURCE_DIR) + "/firmware/";
    auto bootloader = intelhex::read_intelhex(firmware + "bootloader.hex", 0, 0xFFFF);
    auto app = intelhex::read_intelhex(firmware + "app_5047.hex");
    ASSERT_TRUE(bootloader && app);
    EXPECT_EQ(intelhex::bootloader_version(*bootloader), std::make_pair(2, 2));
    // The bootloader's last entry ends exactly where the application begins, so none of its
    // entries straddles the cut made below.
    EXPECT_EQ(bootloader->rbegin()->first + bootloader->rbegin()->second.size(), 0x0600u);

    intelhex::merge_hexfile_bootloader_at_address_zero(*app, *bootloader);
    app->erase(app->begin(), app->lower_bound(0x0600));
    // Map equality compares keys as well as bytes, so the same data split into different entries
    // would fail.
    EXPECT_EQ(*app, prog::prog());
}

}  // namespace
