// Merging a bootloader image with an application image, and the merge tool.
#include <gtest/gtest.h>

#include "support/test_folder.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace fs = std::filesystem;
using kavrin::Bytes;
using kavrin::ImageTable;

namespace {

// Checks how a bootloader and an application in Intel HEX form become one image, from single
// helpers up to the built program. The first tests call the encoding and version helpers directly,
// the next ones merge in-memory tables, and the fixture tests do the same with files, first
// through command_line and at last through the executable. BOOTLOADER and APPLICATION are the
// shared input; a merge changes its first argument in place, so the tests hand it copies. Console
// text is compared too, so a ConsoleCapture must exist before the call that prints.
TEST(merge_goto, encoding_and_swap) {
    // The jump holds a word address, low byte first: 63490 is 0xF802, halved 0x7C01, which gives
    // 01 EF and then 7C F0.
    EXPECT_EQ(intelhex::calculate_goto(63490), (Bytes{0x01, 0xEF, 0x7C, 0xF0}));
    EXPECT_EQ(intelhex::calculate_goto(0xA48E), (Bytes{0x47, 0xEF, 0x52, 0xF0}));
    // 0x20000 halves to 0x10000, so bit 16 lands in the low half of the last byte and turns F0
    // into F1.
    EXPECT_EQ(intelhex::calculate_goto(0x20000), (Bytes{0x00, 0xEF, 0x00, 0xF1}));
    // Halving drops the lowest bit, so an odd address encodes like the even one below it.
    EXPECT_EQ(intelhex::calculate_goto(0xF803), intelhex::calculate_goto(0xF802));
    // Bits of the word address above bit 19 are dropped.
    EXPECT_EQ(intelhex::calculate_goto(0x200000 + 0xA48E), intelhex::calculate_goto(0xA48E));

    // Bytes are swapped in pairs; a last byte without a partner is dropped, so a single byte gives
    // an empty result.
    EXPECT_EQ(intelhex::_swap_bytes({1, 2, 3, 4, 5}), (Bytes{2, 1, 4, 3}));
    EXPECT_EQ(intelhex::_swap_bytes({7}), Bytes{});
}

TEST(merge_version, from_the_last_two_bytes) {
    // The two version bytes may lie in different entries: 2 ends the one at 0x05F0 and 7 is the
    // whole of the one at 0x05FF.
    EXPECT_EQ(intelhex::bootloader_version({{0x0000, {9, 9}}, {0x05F0, {1, 2}}, {0x05FF, {7}}}),
              std::make_pair(2, 7));
    EXPECT_EQ(intelhex::bootloader_version({{0x0000, {9, 9}}, {0x05F0, {8, 3, 1}}}), std::make_pair(3, 1));
    // One entry is refused even when it holds two bytes, and so are two entries with only one byte
    // between them.
    for (const ImageTable& too_few : {ImageTable{}, ImageTable{{0x0000, {2, 2}}}, ImageTable{{0, {1}}, {2, {}}}})
        EXPECT_THROW(intelhex::bootloader_version(too_few), intelhex::HexError);
}

// The entry at 0x05FE is listed before 0x0010 on purpose of no order: the version 2.7 comes from
// the highest address, not from the last one written here.
const ImageTable BOOTLOADER = {{0x0000, {0xB0, 0xB1, 0xB2, 0xB3}}, {0x05FE, {2, 7}}, {0x0010, {0xB4}}};
// Each entry has a role in the merge at zero: 0x0000 is the reset entry that moves to 0x0600 and
// replaces the 0xAA there, 0x0604 is the header printed as 5047.1, and 0x05F0 lies inside the
// bootloader's range.
const ImageTable APPLICATION = {{0x0000, {0x47, 0xEF, 0x52, 0xF0}},
                                {0x0600, {0xAA}},
                                {0x0604, {47, 1, 74, 0}},
                                {0x05F0, {0xCC, 0xCC}},
                                {0x300000, {1, 2, 3, 4, 5, 6, 7, 8}}};

TEST(merge_at_zero, layout_and_console) {
    ImageTable app = APPLICATION;
    kavrin::ConsoleCapture console;
    ImageTable& merged = intelhex::merge_hexfile_bootloader_at_address_zero(app, BOOTLOADER);
    // The result is a reference to the caller's own table, not a new one.
    EXPECT_EQ(&merged, &app);
    EXPECT_EQ(console.text(), "Bootloader version: 2.7  Start: 0x0000 AppHardware: 5047.1\n");
    const ImageTable expected = {{0x0000, {0xB0, 0xB1, 0xB2, 0xB3}},
                                 {0x0010, {0xB4}},
                                 {0x05F0, {0xCC, 0xCC}},  // overlapping application bytes stay
                                 {0x05FE, {2, 7}},
                                 {0x0600, {0x47, 0xEF, 0x52, 0xF0}},
                                 {0x0604, {47, 1, 74, 0}},
                                 {0x300000, {1, 2, 3, 4, 5, 6, 7, 8}}};
    EXPECT_EQ(app, expected);

    const std::string text = intelhex::write_intelhex(app);
    // The text must open with the record that sets the upper address to zero, and that record must
    // not come a second time.
    EXPECT_EQ(text.rfind(":020000040000FA\n", 0), 0u);
    EXPECT_EQ(text.find(":020000040000FA", 1), std::string::npos);
}

TEST(merge_at_zero, missing_parts_leave_the_table_unchanged) {
    // Each case lacks one thing the merge needs. The table must stay equal and the console empty,
    // so all these checks have to come before the first change and the version line.
    const struct {
        ImageTable app, bootloader;
    } cases[] = {
        {{{0x0604, {47, 1, 74, 0}}}, BOOTLOADER},                  // no reset entry at 0x0000
        {{{0x0000, {1, 2, 3, 4}}, {0x0604, {47}}}, BOOTLOADER},     // header too short
        {{{0x0000, {1, 2, 3, 4}}}, BOOTLOADER},                     // no header
        {APPLICATION, {{0x0000, {1, 2}}}},                          // too few bootloader entries
    };
    for (const auto& c : cases) {
        ImageTable app = c.app;
        kavrin::ConsoleCapture console;
        EXPECT_THROW(intelhex::merge_hexfile_bootloader_at_address_zero(app, c.bootloader), intelhex::HexError);
        EXPECT_EQ(app, c.app);
        EXPECT_EQ(console.text(), "");
    }
}

TEST(merge_at_top, jump_to_the_bootloader_and_reset_entry_moved) {
    const ImageTable top_bootloader = {{0xF800, {1, 2}}, {0xFFFE, {3, 1}}};
    ImageTable app = {{0x0000, {0x47, 0xEF, 0x52, 0xF0}}, {0x0604, {47, 1, 74, 0}}};
    kavrin::ConsoleCapture console;
    intelhex::merge_hexfile(app, top_bootloader);
    EXPECT_EQ(console.text(), "Bootloader version: 3.1  Start: 0xf800\n");
    // The bytes at 0x0000 are a jump to 0xF802, two bytes past the printed start. The
    // application's own reset entry moves to the four bytes just below the start, 0xF800 - 4 =
    // 0xF7FC.
    EXPECT_EQ(app, (ImageTable{{0x0000, {0x01, 0xEF, 0x7C, 0xF0}},
                               {0x0604, {47, 1, 74, 0}},
                               {0xF7FC, {0x47, 0xEF, 0x52, 0xF0}},
                               {0xF800, {1, 2}},
                               {0xFFFE, {3, 1}}}));

    // A bootloader entry at address 0 is the one that moves.
    ImageTable app2 = {{0x0000, {9}}};
    // The bootloader's {5, 5} replaces the {9] before the move. The target is still 0xF7FC
    // although this bootloader has no entry at 0xF800.
    intelhex::merge_hexfile(app2, {{0x0000, {5, 5}}, {0xFFFE, {3, 1}}});
    EXPECT_EQ(app2.at(0xF7FC), (Bytes{5, 5}));

    ImageTable empty_app;
    // Neither table has an entry at 0x0000 here, so there is nothing to move.
    EXPECT_THROW(intelhex::merge_hexfile(empty_app, top_bootloader), intelhex::HexError);
}

class merge_tool : public ::testing::Test {
protected:
    void SetUp() override {
        boot_ = write("boot.hex", intelhex::write_intelhex(BOOTLOADER));
        app_ = write("app.hex", intelhex::write_intelhex(APPLICATION));
        out_ = (dir_ / "out.hex").string();
    }
    std::string write(const std::string& name, const std::string& text) const {
        const auto path = (dir_ / name).string();
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(path) << text;
        return path;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    kavrin::testing::TestFolder folder_;
    // Refers into folder_, so folder_ must stay declared above it: members are built in the order
    // of declaration.
    const fs::path& dir_ = folder_.path();
    std::string boot_, app_, out_;
};

TEST_F(merge_tool, usage_for_a_wrong_number_of_arguments) {
    // The program name counts as an argument, so the right number is four. The usage drops a path
    // with backslashes, keeps "./merge" as it is, and falls back to "kavrin-merge" when there is
    // no name at all.
    const struct {
        std::vector<std::string> args;
        const char* shown;
    } cases[] = {
        {{"C:\\tools\\merge.exe", "a.hex", "b.hex"}, "merge.exe"},
        {{"./merge", "a.hex", "b.hex", "c.hex", "d.hex"}, "./merge"},
        {{"kavrin-merge"}, "kavrin-merge"},
        {{}, "kavrin-merge"},
    };
    for (const auto& c : cases) {
        kavrin::ConsoleCapture console;
        EXPECT_EQ(intelhex::command_line(c.args), 2);
        EXPECT_EQ(console.text(), std::string("Will merge the bootloader and application hexfile.\n\nUsage:\n") +
                                      c.shown + " bootloader.hex app.hex out.hex\n");
    }
}

TEST_F(merge_tool, merges_files) {
    kavrin::ConsoleCapture console;
    ASSERT_EQ(intelhex::command_line({"kavrin-merge", boot_, app_, out_}), 0);
    ImageTable expected = APPLICATION;
    intelhex::merge_hexfile_bootloader_at_address_zero(expected, BOOTLOADER);
    EXPECT_EQ(intelhex::read_intelhex(out_), expected);
    // Comparing the raw text as well catches a difference in record layout that parsing would
    // hide.
    EXPECT_EQ(read(out_), intelhex::write_intelhex(expected));
}

TEST_F(merge_tool, failures_keep_an_earlier_output) {
    const std::string earlier = ":00000001FF\n";
    const auto bad = write("bad.hex", ":020000040000FA\n:0406000047EF52F07F\n");
    const auto missing = (dir_ / "missing.hex").string();
    const auto no_reset = write("noreset.hex", intelhex::write_intelhex({{0x0604, {47, 1, 74, 0}}}));
    const std::string app_text = read(app_);
    // Cuts the file just before its end record, so every remaining record is still valid and only
    // the ending is absent.
    const auto cut = write("cut.hex", app_text.substr(0, app_text.rfind(":00000001FF")));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"m", missing, app_, out_}, "Error: Could not read " + missing + "!\n"},
        {{"m", boot_, missing, out_}, "Error: Could not read " + missing + "!\n"},
        {{"m", boot_, bad, out_}, "Error: " + bad + ":2: Crc error (126!=127)\n"},
        {{"m", boot_, no_reset, out_}, "Error: " + no_reset + ": The application image has no reset entry at 0x0000\n"},
        // Inputs in the wrong order: the file that lacks what the merge needs is named.
        {{"m", app_, boot_, out_}, "Error: " + boot_ + ": The application image has no header entry at 0x0604\n"},
        {{"m", write("one.hex", intelhex::write_intelhex({{0x0000, {1, 2}}})), app_, out_},
         "one.hex: The bootloader image has too few entries (1) to hold its version\n"},
        {{"m", boot_, cut, out_}, "Error: " + cut + " has no end record (:00000001FF): the file is incomplete\n"},
        {{"m", boot_, app_, (dir_ / "no" / "such" / "out.hex").string()}, "Error: Could not write "},
    };
    for (const auto& c : cases) {
        // Written anew for each case, so that one failure which touched the output cannot affect
        // the next comparison.
        write("out.hex", earlier);
        kavrin::ConsoleCapture console;
        EXPECT_EQ(intelhex::command_line(c.args), 1) << c.message;
        EXPECT_TRUE(console.contains(c.message)) << console.text();
        EXPECT_EQ(read(out_), earlier);
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The tool as built, where the build made it.
#ifndef _WIN32  // runs the tool through a POSIX shell
TEST_F(merge_tool, executable_exit_statuses) {
    // The link names the running test program; the tool is looked for in the same folder.
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "kavrin-merge";
    if (!fs::exists(tool)) GTEST_SKIP() << "kavrin-merge is not built";
    const std::string quiet = " >/dev/null 2>&1";
    // --help shows the usage; an unknown option is told as a wrong count is.
    for (const auto& [args, status] : {std::pair{" --help", 0}, std::pair{" --bogus a b", 2}}) {
        const std::string shown = (dir_ / "usage.txt").string();
        // std::system gives a wait status, from which WEXITSTATUS takes the exit code. "--bogus a
        // b" has the right number of arguments, so the 2 must come from the option itself.
        EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + args + " >" + shown + " 2>&1").c_str())), status)
            << args;
        // The shell starts the tool by its full path, and with forward slashes the usage shows
        // that path whole.
        EXPECT_EQ(read(shown), "Will merge the bootloader and application hexfile.\n\nUsage:\n" + tool.string() +
                                   " bootloader.hex app.hex out.hex\n")
            << args;
        fs::remove(shown);
    }
    // The wait status is zero only for a normal exit with code 0, so it needs no unpacking here.
    EXPECT_EQ(std::system((tool.string() + " " + boot_ + " " + app_ + " " + out_ + quiet).c_str()), 0);
    EXPECT_TRUE(intelhex::read_intelhex(out_));
    EXPECT_NE(std::system((tool.string() + " " + boot_ + " " + (dir_ / "missing").string() + " " + out_ + quiet)
                              .c_str()),
              0);
}
#endif

}  // namespace
