// The programming run: its ranges (write list, compared range, size limit)
// and whole runs against the virtual unit, the failures included.
#include <gtest/gtest.h>

#include "support/test_folder.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "bootloader/devtools/program_unit.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/run/program_run.h"

using commands::APP_START;
using commands::last_erase_address;
using commands::write_list;
using kavrin::FlatMemory;

namespace {

// A gap-free image of `appsize` bytes from 0x0600 with a recognisable
// pattern, laid out over erased flash.
FlatMemory image_memory(size_t appsize) {
    FlatMemory memory;
    memory.fill(0xFF);
    for (size_t i = 0; i < appsize; ++i) memory[APP_START + i] = static_cast<uint8_t>(i * 7 + 1);
    return memory;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool all_erased(const kavrin::Bytes& data) {
    return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

TEST(program_ranges, write_list_covers_image_plus_one_or_two_erased_blocks) {
    struct Case {
        size_t appsize;
        size_t blocks;
        size_t erased_tail;  // trailing blocks that hold only 0xFF
    };
    for (const Case& c : {Case{0, 2, 2}, Case{1, 2, 1}, Case{1023, 2, 1}, Case{1024, 3, 2},
                          Case{2048, 4, 2}, Case{47444, 48, 1}}) {
        SCOPED_TRACE(c.appsize);
        const FlatMemory memory = image_memory(c.appsize);
        const auto blocks = write_list(memory, c.appsize);
        ASSERT_EQ(blocks.size(), c.blocks);
        for (size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(blocks[k].address, APP_START + 1024 * k);
            ASSERT_EQ(blocks[k].data.size(), 1024u);
            EXPECT_TRUE(std::equal(blocks[k].data.begin(), blocks[k].data.end(),
                                   memory.begin() + blocks[k].address));
            EXPECT_EQ(all_erased(blocks[k].data), k >= c.blocks - c.erased_tail) << k;
        }
    }
}

TEST(program_ranges, embedded_size_gives_the_worked_example) {
    const size_t appsize = 47444;
    EXPECT_EQ(last_erase_address(appsize), 0xBFD4u);
    const FlatMemory memory = image_memory(appsize);
    const auto blocks = write_list(memory, appsize);
    EXPECT_EQ(blocks.front().address, 0x0600u);
    EXPECT_EQ(blocks.back().address, 0xC200u);
    // The block at 0xBE00 holds the image's last 340 bytes, then erased flash.
    const auto& last_data = blocks[blocks.size() - 2];
    EXPECT_EQ(last_data.address, 0xBE00u);
    EXPECT_NE(last_data.data[339], 0xFF);
    EXPECT_TRUE(all_erased(kavrin::Bytes(last_data.data.begin() + 340, last_data.data.end())));
}

TEST(program_ranges, largest_image_keeps_every_range_inside_the_program_space) {
    const size_t appsize = commands::MAX_APPSIZE;
    EXPECT_EQ(appsize, 62335u);
    // The erase names the blocks of 0x0600 .. 0x0600 + last_erase_address.
    EXPECT_EQ(APP_START + last_erase_address(appsize), 0xFFFFu);
    const auto blocks = write_list(image_memory(appsize), appsize);
    EXPECT_LE(blocks.back().address + 1024u, 0x10000u);
    EXPECT_EQ(blocks.size(), appsize / 1024 + 2);
}

TEST(program_ranges, data_beyond_finds_image_bytes_past_the_compared_range) {
    FlatMemory memory = image_memory(2048);
    const uint32_t end = last_erase_address(2048);
    EXPECT_EQ(commands::data_beyond(memory, end), std::nullopt);
    memory[0xFFFF] = 0x00;
    EXPECT_EQ(commands::data_beyond(memory, end), 0xFFFFu);
    memory[end] = 0x12;
    EXPECT_EQ(commands::data_beyond(memory, end), end);
    EXPECT_EQ(commands::data_beyond(memory, 0x10000), std::nullopt);
}

// ---- whole runs against the virtual unit ------------------------------------

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/protocol/run_events.h"
#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"

using kavrin::sim::Request;
using kavrin::sim::UnitConfig;
using kavrin::sim::UnitMode;
using kavrin::sim::VirtualUnit;

namespace {

constexpr int ERASE = 3, WRITE = 4, READ = 1, RUN = 8;

std::vector<uint32_t> addresses(const std::vector<Request>& requests) {
    std::vector<uint32_t> out;
    for (const auto& r : requests) out.push_back(r.address);
    return out;
}

FlatMemory layout(const kavrin::ImageTable& table) {
    return commands::convert_dict_to_memory(table).first;
}

// A gap-free image of `appsize` bytes for model 5047, revision 1.
kavrin::ImageTable table_of_size(size_t appsize) {
    kavrin::ImageTable table;
    const FlatMemory memory = image_memory(appsize);
    for (size_t at = APP_START; at < APP_START + appsize; at += 16) {
        const size_t n = std::min<size_t>(16, APP_START + appsize - at);
        table[static_cast<uint32_t>(at)] = kavrin::Bytes(memory.begin() + at, memory.begin() + at + n);
    }
    table[0x0600][4] = 47;
    table[0x0600][5] = 1;
    return table;
}

class ProgramRun : public ::testing::Test {
protected:
    // Slow: the entry's 0.2 s listening windows and 0.1 s answer reads must
    // hold on a heavily loaded machine.
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::ConsoleCapture console;
    cmd::StatusQueue queue;
    std::unique_ptr<VirtualUnit> unit;

    void SetUp() override { make_unit(UnitConfig{}); }
    void TearDown() override {
        kavrin::sim::uninstall_from_link();
        commands::set_read_back_chunk(std::nullopt);
        commands::APPLICATION_BAUDRATE = commands::DEFAULT_APPLICATION_BAUDRATE;
        commands::BOOTLOADER_BAUDRATE = commands::DEFAULT_BOOTLOADER_BAUDRATE;
        if (HasFailure()) std::fputs(console.text().c_str(), stderr);
    }

    void make_unit(const UnitConfig& config,
                   VirtualUnit::Connection connection = VirtualUnit::Connection::UsbBridge) {
        unit = std::make_unique<VirtualUnit>(config, connection);
        if (connection == VirtualUnit::Connection::UsbBridge) {
            kavrin::sim::install_usb_in_link(*unit);
        } else {
            kavrin::sim::install_serial_in_link(*unit);
        }
        unit->plug();
    }

    bool run(const commands::ImageSource& image) {
        return commands::program_unit(image, false, &queue, true, 115200);
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        while (auto code = queue.take(0)) out.push_back(*code);
        return out;
    }

    bool application_area_holds(const FlatMemory& image) {
        const FlatMemory flash = unit->flash();
        return std::equal(image.begin() + APP_START, image.end(), flash.begin() + APP_START);
    }
};

using Statuses = std::vector<std::string>;

}  // namespace

// The embedded image, request for request, with both read-back chunk sizes.
class ProgramWorkedExample : public ProgramRun, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramWorkedExample, erase_writes_read_back_and_start) {
    const int chunk = GetParam();
    commands::set_read_back_chunk(chunk);
    ASSERT_TRUE(run(std::cref(prog::prog())));

    // The entry row goes first, in a request of its own, then the six pieces.
    const auto erases = unit->requests(ERASE);
    EXPECT_EQ(addresses(erases),
              (std::vector<uint32_t>{0x00063F, 0x0025FF, 0x0045FF, 0x0065FF, 0x0085FF, 0x00A5FF, 0x00C5D4}));
    ASSERT_EQ(erases.size(), 7u);
    EXPECT_EQ(erases[0].count, 1u);
    for (size_t k = 1; k < erases.size(); ++k) EXPECT_EQ(erases[k].count, 128u);

    // 47 blocks from 0xC200 down to 0x0A00, the entry block without its
    // entry row, and after the read-back the entry row on its own.
    const auto writes = unit->requests(WRITE);
    ASSERT_EQ(writes.size(), 49u);
    for (size_t k = 0; k < 47; ++k) {
        EXPECT_EQ(writes[k].address, 0xC200u - 1024 * k);
        EXPECT_EQ(writes[k].count, 16u);
        EXPECT_EQ(writes[k].data_length, 1024u);
    }
    EXPECT_EQ(writes[47].address, 0x0640u);
    EXPECT_EQ(writes[47].count, 15u);
    EXPECT_EQ(writes[48].address, 0x0600u);
    EXPECT_EQ(writes[48].count, 1u);

    // First the image header the unit holds, for the record, before the
    // erase; then the read-back; then the entry row.
    const auto reads = unit->requests(READ);
    const size_t expected_reads = chunk == 1024 ? 47 : 3;
    ASSERT_EQ(reads.size(), 1 + expected_reads + 1);
    EXPECT_EQ(reads[0].address, 0x0600u);
    EXPECT_EQ(reads[0].count, 8u);
    EXPECT_LT(reads[0].time, unit->requests(ERASE).front().time);
    for (size_t k = 0; k < expected_reads; ++k) {
        EXPECT_EQ(reads[1 + k].address, 0x0600u + chunk * k);
        EXPECT_EQ(reads[1 + k].count, static_cast<uint32_t>(chunk));
        EXPECT_LT(reads[1 + k].time, writes[48].time);
    }
    EXPECT_EQ(reads.back().address, 0x0600u);  // the entry row, once written
    EXPECT_EQ(reads.back().count, 64u);
    EXPECT_GT(reads.back().time, writes[48].time);

    // Erase, writes and read-back come before the start of the application.
    EXPECT_TRUE(unit->firmware().wait_for_mode(UnitMode::Application, 5.0));
    const auto all = unit->requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().code, RUN);
    EXPECT_TRUE(application_area_holds(layout(prog::prog())));

    EXPECT_EQ(statuses(), Statuses{cmd::USBCONNECT});
    EXPECT_TRUE(console.contains("Programming from prog\n"));
    EXPECT_TRUE(console.contains("Erase app : 0x0600->0xbfd4\n"));
    EXPECT_TRUE(console.contains("The write process: "));
    EXPECT_TRUE(console.contains("Total programming time: "));
    EXPECT_FALSE(console.contains("Baud rate:"));  // an application rate alone prints nothing
    EXPECT_FALSE(console.contains("Verify fail"));
    EXPECT_EQ(unit->bridge().holder(), std::nullopt);  // released
}

INSTANTIATE_TEST_SUITE_P(chunks, ProgramWorkedExample, ::testing::Values(16384, 1024),
                         [](const auto& info) { return "chunk" + std::to_string(info.param); });

// A busy computer and a good unit: the run ends programmed. Its first unlock
// reply comes too late for the bootloader (the entry is tried again), or it
// takes the bridge's reports so slowly that a 16 KiB reply overruns the
// bridge (the rest of the read-back goes in 1 KiB requests).
TEST_F(ProgramRun, late_unlock_reply_is_tried_again_and_the_unit_programmed) {
    unit->bridge().delay_unlock_replies(1, 0.08);
    ASSERT_TRUE(run(std::cref(prog::prog())));
    EXPECT_EQ(count_of(console.text(), "trying the entry again (1 of 2).\n"), 1u);
    EXPECT_EQ(count_of(console.text(), "trying the entry again"), 1u);
    EXPECT_TRUE(application_area_holds(layout(prog::prog())));
    EXPECT_TRUE(unit->firmware().wait_for_mode(UnitMode::Application, 5.0));
    EXPECT_EQ(statuses(), Statuses{cmd::USBCONNECT});
}

TEST_F(ProgramRun, overrun_in_the_read_back_goes_on_in_1_KiB_requests) {
    unit->bridge().take_reports_every(0.004);
    ASSERT_TRUE(run(std::cref(prog::prog())));
    const std::string text = console.text();
    EXPECT_NE(text.find("Buffer overrun!!"), std::string::npos);
    EXPECT_EQ(count_of(text, "cmd_read_flash: The bridge lost bytes (the computer took them too slowly); reading on "
                             "from 0x000600 in requests of 0x0400 bytes.\n"),
              1u);
    // The image header, one 16 KiB request that overran, then
    // 0x0600..0xC1FF again in 47 requests of 1 KiB, then the entry row once
    // written.
    const auto reads = unit->requests(READ);
    ASSERT_EQ(reads.size(), 1u + 1u + 47u + 1u);
    EXPECT_EQ(reads[0].count, 8u);
    EXPECT_EQ(reads[1].address, 0x0600u);
    EXPECT_EQ(reads[1].count, 16384u);
    for (size_t k = 1; k <= 47; ++k) {
        EXPECT_EQ(reads[1 + k].address, 0x0600u + 1024 * (k - 1));
        EXPECT_EQ(reads[1 + k].count, 1024u);
    }
    EXPECT_EQ(reads.back().count, 64u);
    EXPECT_TRUE(application_area_holds(layout(prog::prog())));
    EXPECT_EQ(statuses(), Statuses{cmd::USBCONNECT});
}

// The failures of a run, each against one fault of the unit. Read-back in
// 1 KiB chunks so the runs stay short.
class ProgramFailure : public ProgramRun {
protected:
    void SetUp() override {
        ProgramRun::SetUp();
        commands::set_read_back_chunk(1024);
    }
    bool started_application() { return !unit->requests(RUN).empty(); }
};

TEST_F(ProgramFailure, entry_fails_without_touching_the_flash) {
    unit->hold_in_reset(true);
    EXPECT_FALSE(commands::program_unit(std::cref(prog::prog()), false, &queue, true, 115200, 250000));
    EXPECT_TRUE(console.contains("Baud rate: 115200/250000\n"));
    EXPECT_TRUE(console.contains("connect_bootloader: ERROR! Failed connecting to the boot loader."));
    EXPECT_TRUE(unit->requests().empty());
    EXPECT_EQ(statuses(), Statuses{cmd::USBCONNECT});
    EXPECT_EQ(unit->bridge().holder(), std::nullopt);  // given back by close
}

TEST_F(ProgramFailure, wrong_hardware_posts_only_for_a_table_image) {
    UnitConfig other;
    other.hardware_id = 40;
    make_unit(other);
    EXPECT_FALSE(run(std::cref(prog::prog())));
    EXPECT_TRUE(console.contains("Error: Wrong hardware! (47!=40)"));
    EXPECT_EQ(statuses(), (Statuses{cmd::USBCONNECT, cmd::WRONG_HARDWARE}));
    EXPECT_TRUE(unit->requests(ERASE).empty());

    // The same image as a HEX file.
    const kavrin::testing::TestFolder folder;
    const std::string path = folder.file("wrong_hw.hex");
    std::ofstream(path) << intelhex::write_intelhex(prog::prog());
    make_unit(other);
    EXPECT_FALSE(run(path));
    EXPECT_TRUE(console.contains("Programming: " + path));
    EXPECT_EQ(statuses(), Statuses{cmd::USBCONNECT});
    EXPECT_TRUE(unit->requests(ERASE).empty());
}

// An image without application data (an empty HEX file, or one holding only
// the bootloader) would erase the application and leave the unit with none.
// A unit whose id and revision read as erased bytes lets it past the
// hardware check, so only the image check stands in the way.
TEST_F(ProgramFailure, image_without_application_data_is_refused_before_the_erase) {
    UnitConfig blank;
    blank.hardware_id = 0xFF;
    blank.revision = 0xFF;
    const kavrin::ImageTable bootloader_only{{0x0000, kavrin::Bytes(64, 0x12)}};
    for (const commands::ImageSource& image :
         {commands::ImageSource(std::cref(bootloader_only)),
          commands::ImageSource(commands::HexImage{"empty.hex", std::make_shared<kavrin::ImageTable>()})}) {
        make_unit(blank);
        console.clear();
        EXPECT_FALSE(run(image));
        EXPECT_TRUE(console.contains("holds no data in the application area 0x0600..0xffff; not programmed"))
            << console.text();
        EXPECT_TRUE(unit->requests(ERASE).empty());
        EXPECT_TRUE(unit->requests(WRITE).empty());
    }
}

TEST_F(ProgramFailure, failed_top_block_leaves_lower_blocks_unwritten) {
    unit->refuse(WRITE, 10);  // every try of the first (highest) block
    EXPECT_FALSE(run(std::cref(prog::prog())));
    const auto writes = unit->requests(WRITE);
    ASSERT_EQ(writes.size(), 10u);
    for (const auto& w : writes) EXPECT_EQ(w.address, 0xC200u);
    ASSERT_EQ(unit->requests(READ).size(), 1u);  // the image header only: no read-back
    EXPECT_EQ(unit->requests(READ)[0].count, 8u);
    EXPECT_FALSE(started_application());
    EXPECT_TRUE(console.contains("cmd_write_flash: Error!"));
}

TEST_F(ProgramFailure, lost_read_back_chunk_fails_though_the_rest_matches) {
    unit->drop_replies(READ, 3, 6);  // after the image header, the sixth chunk, all three tries
    EXPECT_FALSE(run(std::cref(prog::prog())));
    EXPECT_EQ(unit->requests(READ).size(), 1u + 47u + 2u);
    // The flash itself is right but for the entry row, which the run writes
    // only after a whole read-back: the unit stays in its bootloader.
    FlatMemory expected = layout(prog::prog());
    std::fill(expected.begin() + APP_START, expected.begin() + APP_START + 64, 0xFF);
    EXPECT_TRUE(application_area_holds(expected));
    EXPECT_FALSE(kavrin::sim::application_present(unit->flash()));
    EXPECT_TRUE(console.contains("Read-back too short"));
    EXPECT_FALSE(console.contains("Verify fail"));
    EXPECT_FALSE(started_application());
}

TEST_F(ProgramFailure, refused_erase_piece_does_not_stop_the_run) {
    // The top piece lies over erased flash: the run goes on and succeeds.
    unit->refuse(ERASE, 5, 6);
    EXPECT_TRUE(run(std::cref(prog::prog())));
    EXPECT_TRUE(console.contains("cmd_erase_flash: Error!"));
    EXPECT_EQ(unit->requests(WRITE).size(), 49u);  // the entry row on its own
    EXPECT_TRUE(started_application());
}

TEST_F(ProgramFailure, byte_left_by_a_refused_erase_fails_the_compare) {
    // The lowest piece keeps the old application: the writes only clear
    // bits, so the first byte where old and new differ reads back wrong.
    const FlatMemory image = layout(prog::prog());
    const FlatMemory old = unit->flash();
    uint32_t first = APP_START + 64;  // past the entry row, which is erased first
    while ((old[first] & image[first]) == image[first]) ++first;
    unit->refuse(ERASE, 5, 1);  // the piece after the entry row

    EXPECT_FALSE(run(std::cref(prog::prog())));
    EXPECT_EQ(unit->requests(WRITE).size(), 48u);
    EXPECT_TRUE(console.contains(kavrin::format("***** Verify fail: addr=0x%04x 0x%02x!=0x%02x *****\n",
                                                first, image[first], old[first] & image[first])));
    EXPECT_EQ(console.text().find("Verify fail"), console.text().rfind("Verify fail"));
    EXPECT_FALSE(started_application());
}

// The entry row is erased first, so that an unplug during the first piece
// (whose rows go from its top down to 0x0600) leaves nothing that starts;
// a unit that does not acknowledge that row gets nothing else erased.
TEST_F(ProgramFailure, entry_row_goes_first_and_its_failure_stops_the_erase) {
    unit->unplug_on_request(ERASE, 2, 77);  // row 77 of 128 of the first piece
    EXPECT_FALSE(run(std::cref(prog::prog())));
    EXPECT_FALSE(kavrin::sim::application_present(unit->flash()));

    make_unit(UnitConfig{});
    const FlatMemory before = unit->flash();
    unit->refuse(ERASE, 5);
    EXPECT_FALSE(run(std::cref(prog::prog())));
    EXPECT_TRUE(console.contains("_flash_program: Error! The entry row 0x0600..0x063f was not erased"));
    EXPECT_EQ(addresses(unit->requests(ERASE)), std::vector<uint32_t>(5, 0x00063F));
    EXPECT_TRUE(unit->requests(WRITE).empty());
    EXPECT_EQ(run_events::current_cause(), run_events::Cause::WriteFailed);
    EXPECT_TRUE(unit->flash() == before);
    EXPECT_FALSE(started_application());
}

TEST_F(ProgramFailure, unplugged_during_the_writes) {
    unit->unplug_on_request(WRITE, 5, 3);
    EXPECT_FALSE(run(std::cref(prog::prog())));
    EXPECT_TRUE(console.contains("program_unit: Error! USB disconnect.\n"));
    EXPECT_EQ(statuses(), (Statuses{cmd::USBCONNECT, cmd::USBDISCONNECT}));
    EXPECT_EQ(unit->requests(WRITE).size(), 5u);
}

// The start command gets no reply: the run only counts as a success once the
// new application has answered, so a unit that never got the command (the
// cable out before it, or the command lost) is a failed run.
TEST_F(ProgramFailure, unplugged_before_the_start_command) {
    const auto image = table_of_size(2048);
    std::atomic<bool> done{false};
    kavrin::Thread cable([&] {
        // Pull the cable once the read-back has been verified, in the pause
        // before the start command.
        while (!done && !console.contains("Total programming time: ")) kavrin::sleep(0.005);
        if (!done) unit->unplug();
    });
    EXPECT_FALSE(run(std::cref(image)));
    done = true;
    cable.join();
    const FlatMemory expected = layout(image), flash = unit->flash();
    EXPECT_TRUE(std::equal(expected.begin() + APP_START, expected.begin() + last_erase_address(2048),
                           flash.begin() + APP_START));  // programmed and verified
    EXPECT_FALSE(started_application());
    // The receive side notices the pull within half a second, well inside
    // the pause before the start command.
    EXPECT_TRUE(console.contains("flash_program: Error! The unit was disconnected before it was started.\n"));
    EXPECT_EQ(statuses(), (Statuses{cmd::USBCONNECT, cmd::USBDISCONNECT}));
}

// A verified image is in place whatever the start check finds: the start
// command goes again while the bootloader is known to be there. A unit whose
// bootloader still answers after the last start command is known not to run
// its application: a failure that says so (and what to do). One that left
// its bootloader without its application being heard is a success with a
// warning. A start command never goes into a running application.
TEST_F(ProgramFailure, start_of_a_verified_unit_is_checked) {
    const std::string warning =
        "flash_program: Warning! The unit did not confirm that its application started; unplugging the unit "
        "starts it.\n";
    const std::string still_in_bootloader =
        "flash_program: Error! The image was written and verified, but the unit is still in its bootloader; "
        "unplug the unit and plug it in again to start it.\n";
    struct Case {
        const char* what;
        int lost;             // start commands the bootloader refuses
        int app_rate;         // the new application's rate (the host expects 115200)
        size_t commands;      // start commands sent
        bool result;
        bool running;         // the application runs at the end
        bool warned;
    };
    for (const Case& c : {Case{"one start lost", 1, 115200, 2, true, true, false},
                          Case{"every start lost", 3, 115200, 3, false, false, false},
                          Case{"application at another rate", 0, 4800, 1, true, true, true}}) {
        SCOPED_TRACE(c.what);
        UnitConfig config;
        config.application_baudrate = c.app_rate;
        make_unit(config);
        unit->refuse(RUN, c.lost);
        console.clear();
        const auto image = table_of_size(2048);
        EXPECT_EQ(run(std::cref(image)), c.result);
        const FlatMemory expected = layout(image), flash = unit->flash();
        EXPECT_TRUE(std::equal(expected.begin() + APP_START, expected.begin() + last_erase_address(2048),
                               flash.begin() + APP_START));
        EXPECT_EQ(unit->requests(RUN).size(), c.commands);
        EXPECT_EQ(unit->mode() == UnitMode::Application, c.running);
        EXPECT_EQ(console.contains(warning), c.warned);
        EXPECT_EQ(console.contains(still_in_bootloader), !c.result);
        EXPECT_EQ(run_events::current_cause(),
                  c.result ? run_events::Cause::None : run_events::Cause::NotStarted);
        EXPECT_EQ(statuses(), c.result ? Statuses{cmd::USBCONNECT} : (Statuses{cmd::USBCONNECT, cmd::NOT_STARTED}));
    }
}

// ---- images the run's ranges cannot hold ---------------------------------------

TEST_F(ProgramFailure, largest_image_is_programmed_and_one_byte_more_refused) {
    const auto largest = table_of_size(commands::MAX_APPSIZE);
    EXPECT_TRUE(run(std::cref(largest)));
    EXPECT_TRUE(application_area_holds(layout(largest)));

    make_unit(UnitConfig{});
    const auto too_large = table_of_size(commands::MAX_APPSIZE + 1);
    EXPECT_FALSE(run(std::cref(too_large)));
    EXPECT_TRUE(console.contains("_flash_program: Error! Image too large: 62336 bytes"));
    EXPECT_TRUE(unit->requests(ERASE).empty());
    EXPECT_TRUE(unit->requests(WRITE).empty());
}

TEST_F(ProgramFailure, image_with_a_gap_is_refused_before_the_erase) {
    // appsize counts bytes, not span: the run would stop short of 0x8000.
    auto table = table_of_size(1024);
    table[0x8000] = kavrin::Bytes(16, 0x42);
    EXPECT_FALSE(run(std::cref(table)));
    EXPECT_TRUE(console.contains(kavrin::format(
        "Image data at 0x8000 lies outside 0x0600..0x%04x, the range that its 0x0410 bytes are written to and "
        "compared in (gaps, or not starting at 0x0600); not programmed.",
        last_erase_address(1040) - 1)))
        << console.text();
    // Where the gap really is: after the 1 KiB from 0x0600, up to the data at 0x8000.
    EXPECT_TRUE(console.contains("_flash_program: The image's first gap: no data at 0x0a00..0x7fff.\n"))
        << console.text();
    EXPECT_TRUE(unit->requests(ERASE).empty());
}

// Without its entry jump at 0x0600..0x0603 the unit would stay in its
// bootloader after the run: such an image is refused before the erase.
TEST_F(ProgramFailure, image_without_entry_jump_is_refused_before_the_erase) {
    auto from_0604 = table_of_size(2048);
    from_0604.erase(0x0600);
    from_0604[0x0604] = {47, 1, 74, 0};  // the header alone, no jump before it
    auto erased_entry = table_of_size(2048);
    std::fill_n(erased_entry[0x0600].begin(), 4, 0xFF);
    for (const auto* table : {&from_0604, &erased_entry}) {
        make_unit(UnitConfig{});
        console.clear();
        EXPECT_FALSE(run(std::cref(*table)));
        EXPECT_TRUE(console.contains("_flash_program: Error! The image has no entry jump at 0x0600..0x0603"))
            << console.text();
        EXPECT_EQ(run_events::current_cause(), run_events::Cause::BadImage);
        EXPECT_TRUE(unit->requests(ERASE).empty());
        EXPECT_TRUE(unit->requests(WRITE).empty());
    }
}

TEST_F(ProgramFailure, malformed_hex_file_passes_its_error_and_frees_the_bridge) {
    const kavrin::testing::TestFolder folder;
    const std::string path = folder.file("bad.hex");
    std::ofstream(path) << ":020000040000FA\n:10060000ZZ\n:00000001FF\n";
    EXPECT_THROW(run(path), intelhex::HexError);
    EXPECT_TRUE(unit->requests(ERASE).empty());
    EXPECT_EQ(unit->bridge().holder(), std::nullopt);
}

// ---- the EEPROM dump -------------------------------------------------------------

TEST_F(ProgramFailure, eeprom_dump_goes_to_the_console_and_file) {
    const auto cwd = std::filesystem::current_path();
    const kavrin::testing::TestFolder folder;
    const auto& dir = folder.path();
    std::filesystem::current_path(dir);
    const bool ok = commands::read_eeprom(&queue);
    std::ifstream file(dir / "eeprom.txt");
    const std::string dump((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();  // an open file cannot be removed on Windows
    std::filesystem::current_path(cwd);

    EXPECT_TRUE(ok);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 32);
    EXPECT_TRUE(console.contains(dump));
    EXPECT_EQ(statuses(), Statuses{cmd::USBCONNECT});
    EXPECT_TRUE(started_application());
    EXPECT_EQ(unit->bridge().holder(), std::nullopt);
}

TEST_F(ProgramFailure, eeprom_without_bootloader_gives_the_bridge_back) {
    unit->hold_in_reset(true);
    EXPECT_FALSE(commands::read_eeprom());
    EXPECT_EQ(unit->bridge().holder(), std::nullopt);
    EXPECT_TRUE(unit->requests().empty());
    EXPECT_EQ(run_events::current_cause(), run_events::Cause::NoBootloader);
}

// The dump's failures carry their causes as a programming run's do, and a
// dump that cannot be written to eeprom.txt is a failure.
TEST_F(ProgramFailure, eeprom_failures_carry_their_causes) {
    UnitConfig old_bootloader;
    old_bootloader.bootloader_version = 0x0100;
    make_unit(old_bootloader);
    EXPECT_FALSE(commands::read_eeprom());
    EXPECT_EQ(run_events::current_cause(), run_events::Cause::UnsupportedBootloader);

    const auto cwd = std::filesystem::current_path();
    const kavrin::testing::TestFolder folder;
    const auto& dir = folder.path();
    std::filesystem::create_directories(dir / "eeprom.txt");  // a folder where the dump goes
    std::filesystem::current_path(dir);
    make_unit(UnitConfig{});
    console.clear();
    const bool ok = commands::read_eeprom();
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(console.contains("cmd_read_eeprom: Error! Could not write eeprom.txt")) << console.text();
    EXPECT_TRUE(started_application());  // the unit is left running all the same
}

// ---- the changed-blocks run ----------------------------------------------------

namespace {

class ChangedRun : public ProgramFailure {
protected:
    const kavrin::ImageTable image = table_of_size(20000);  // 21 blocks in the write list
    const FlatMemory memory = layout(image);
    const size_t list_end = APP_START + 21 * 1024;

    // The unit holds the image, with one byte of each block in `changed` altered.
    void hold(const std::vector<size_t>& changed = {}) {
        kavrin::Bytes held(memory.begin() + APP_START, memory.begin() + list_end);
        for (size_t k : changed) held[k * 1024 + 100] ^= 0x5A;
        unit->firmware().load_flash(APP_START, held);
        unit->clear_requests();
    }
    bool run_changed() {
        return commands::program_unit(std::cref(image), false, &queue, true, 115200, std::nullopt, std::nullopt,
                                      commands::RunKind::Changed);
    }
    // Erase requests after the entry row's, as (end address, rows).
    std::vector<std::pair<uint32_t, uint32_t>> erases() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& r : unit->requests(ERASE)) out.emplace_back(r.address, r.count);
        return out;
    }
};

}  // namespace

TEST_F(ChangedRun, unit_that_holds_the_image_gets_nothing_erased_or_written_and_is_started) {
    hold();
    ASSERT_TRUE(run_changed());
    EXPECT_TRUE(unit->requests(ERASE).empty());
    EXPECT_TRUE(unit->requests(WRITE).empty());
    EXPECT_TRUE(console.contains("Changed blocks: 0 of 21 blocks changed\n"));
    EXPECT_TRUE(console.contains("Changed blocks: the unit already holds this image; nothing erased or written.\n"));
    EXPECT_TRUE(started_application());
    EXPECT_EQ(run_events::writes().kind, "changed");
    EXPECT_EQ(run_events::writes().written, 0u);
}

// Only the changed blocks and the entry block are erased, written top-down
// with the entry block last, and read back; the entry row goes first.
TEST_F(ChangedRun, changed_blocks_are_erased_written_top_down_and_read_back) {
    struct Case {
        std::vector<size_t> changed;
        std::vector<std::pair<uint32_t, uint32_t>> erases;
        std::vector<uint32_t> writes;
        size_t counted;  // blocks changed as the console says
    };
    const std::pair<uint32_t, uint32_t> entry_row{0x063F, 1}, entry_rest{0x09FF, 15};
    // The entry block goes without its entry row, which comes last.
    for (const Case& c : {Case{{7}, {entry_row, entry_rest, {0x25FF, 16}}, {0x2200, 0x0640, 0x0600}, 1},
                          Case{{0}, {entry_row, entry_rest}, {0x0640, 0x0600}, 1},
                          Case{{1, 2, 20}, {entry_row, {0x11FF, 47}, {0x59FF, 16}}, {0x5600, 0x0E00, 0x0A00, 0x0640, 0x0600}, 3}}) {
        SCOPED_TRACE(c.changed.size());
        make_unit(UnitConfig{});
        hold(c.changed);
        console.clear();
        ASSERT_TRUE(run_changed());
        EXPECT_EQ(erases(), c.erases);
        EXPECT_EQ(addresses(unit->requests(WRITE)), c.writes);
        EXPECT_TRUE(console.contains(kavrin::format("Changed blocks: %zu of 21 blocks changed\n", c.counted)));
        EXPECT_EQ(run_events::writes().written, c.writes.size() - 1);  // 1 KiB blocks
        // After the image header, the first reads cover the write list (21
        // chunks of 1 KiB); the later ones only the blocks written, then the
        // entry row.
        const auto reads = unit->requests(READ);
        ASSERT_GT(reads.size(), 22u);
        EXPECT_EQ(reads.front().address, APP_START);
        EXPECT_EQ(reads.front().count, 8u);
        EXPECT_EQ(reads[1].address, APP_START);
        size_t read_back = 0;
        for (size_t k = 22; k < reads.size(); ++k) read_back += reads[k].count;
        EXPECT_EQ(read_back, (c.writes.size() - 1) * 1024 + 64);
        EXPECT_TRUE(std::equal(memory.begin() + APP_START, memory.begin() + list_end, unit->flash().begin() + APP_START));
        EXPECT_TRUE(started_application());
    }
}

// Anything unexpected before the first erase gives way to the full run, said
// in one line: a unit that holds another model's image, a read that fails.
TEST_F(ChangedRun, doubt_before_the_erase_falls_back_to_the_full_run) {
    struct Case {
        const char* what;
        std::function<void()> set_up;
        const char* said;
    };
    for (const Case& c : {Case{"factory application of another model", [] {},
                               "; falling back to the full run.\n"},
                          Case{"read lost", [this] { hold({3}); unit->drop_replies(READ, 3, 1); },
                               "Changed blocks: the unit's flash could not be read"},
                          Case{"entry row refused", [this] { hold({3}); unit->refuse(ERASE, 5); },
                               "Changed blocks: the entry row was not erased; falling back to the full run.\n"},
                          Case{"most of the first blocks changed",
                               [this] { hold({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); },
                               "Changed blocks: 12 of the first 16 blocks changed, so the full run is quicker; "
                               "falling back to the full run.\n"}}) {
        SCOPED_TRACE(c.what);
        make_unit(UnitConfig{});
        c.set_up();
        console.clear();
        ASSERT_TRUE(run_changed());
        EXPECT_TRUE(console.contains(c.said));
        EXPECT_EQ(run_events::writes().kind, "full");
        EXPECT_EQ(unit->requests(WRITE).size(), 22u);  // 21 blocks, then the entry row
        EXPECT_EQ(count_of(console.text(), "falling back"), 1u);
        EXPECT_TRUE(std::equal(memory.begin() + APP_START, memory.begin() + list_end, unit->flash().begin() + APP_START));
        EXPECT_TRUE(started_application());
    }
}

// A changed-blocks run cut short leaves the unit in its bootloader: the entry
// row is gone from the first erase on, and the entry block comes last.
TEST_F(ChangedRun, failed_run_leaves_no_application_that_starts) {
    struct Case {
        const char* what;
        std::function<void()> fault;
    };
    for (const Case& c : {Case{"unplugged during the erase", [this] { unit->unplug_on_request(ERASE, 2, 3); }},
                          Case{"unplugged during the writes", [this] { unit->unplug_on_request(WRITE, 1, 5); }},
                          Case{"write refused", [this] { unit->refuse(WRITE, 10); }}}) {
        SCOPED_TRACE(c.what);
        make_unit(UnitConfig{});
        hold({5});
        c.fault();
        EXPECT_FALSE(run_changed());
        EXPECT_FALSE(kavrin::sim::application_present(unit->flash()));
        EXPECT_FALSE(started_application());
    }
}

// On the virtual clock a whole programming run repeats event for event:
// the same trace digest every time, whatever the machine's load.
TEST(ProgramTrace, the_same_run_gives_the_same_trace_digest) {
    auto one_run = [] {
        kavrin::VirtualClock vclock;
        kavrin::ClockGuard guard{vclock};
        kavrin::ConsoleCapture console;
        uint64_t digest = 0;
        {
            VirtualUnit unit;
            kavrin::sim::install_usb_in_link(unit);
            unit.plug();
            EXPECT_TRUE(commands::program_unit(std::cref(prog::prog()), false, nullptr, true, 115200));
            kavrin::sim::uninstall_from_link();
        }
        digest = vclock.digest();
        EXPECT_GT(vclock.events(), 1000u);
        return digest;
    };
    const uint64_t first = one_run();
    EXPECT_EQ(one_run(), first);
    EXPECT_EQ(one_run(), first);
}
