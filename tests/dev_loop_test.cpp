// The development loop against the virtual unit: logging, reprogramming on
// Esc and on a changed HEX file, reopening the link when the bridge goes,
// waiting for a completely written file, and the end of the loop when a
// programming run fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "bootloader/devtools/file_watch.h"
#include "bootloader/devtools/program_unit.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "sim/virtual_unit.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"

namespace fs = std::filesystem;
using kavrin::sim::VirtualUnit;

namespace {

struct ProgramExit {
    int status;
};

// Keys that are pressed only once something has happened: each waits for
// its condition, which may also act (touch a file, pull the cable). A test
// that goes wrong is not left hanging: after four minutes (real time, a
// guard against a hang only, well below CTest's limit) q is pressed whatever
// the steps wait for.
class KeysWhen final : public kavrin::KeySource {
public:
    static constexpr int NO_KEY = -2;  // a step that only acts

    void when(std::function<bool()> condition, int key) { steps_.push_back({std::move(condition), key}); }

    bool kbhit() override {
        if (std::chrono::steady_clock::now() > deadline_) {
            steps_.clear();
            steps_.push_back({[] { return true; }, 'q'});
            timed_out = true;
        }
        while (!steps_.empty() && steps_.front().condition()) {
            if (steps_.front().key != NO_KEY) return true;
            steps_.pop_front();
        }
        return false;
    }
    int getch() override {
        if (!kbhit()) return -1;
        const int key = steps_.front().key;
        steps_.pop_front();
        return key;
    }
    bool done() const { return steps_.empty(); }
    bool timed_out = false;

private:
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    struct Step {
        std::function<bool()> condition;
        int key;
    };
    std::deque<Step> steps_;
};

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Occurrences of `needle` after the last occurrence of `mark`.
size_t count_after(const std::string& text, const std::string& mark, const std::string& needle) {
    const size_t at = text.rfind(mark);
    return at == std::string::npos ? 0 : count_of(text.substr(at), needle);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DevLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("dev_loop_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        hex = folder / "app.hex";
        hex_text = read_file(fs::path(KAVRIN_SOURCE_DIR) / "firmware" / "app_5047.hex");
        // The sample keeps its reset jump at 0x0000, which the run leaves
        // out; a jump at 0x0600, where the bootloader starts the
        // application, lets the virtual unit run the image it was given.
        hex_text.insert(hex_text.find('\n') + 1, ":0406000047EF52F07E\n");
        std::ofstream(hex, std::ios::binary) << hex_text;
        std::ofstream(folder / "pristine.hex", std::ios::binary) << hex_text;
        msg::set_log_folder((folder / "logs").string());
        msg::set_key_source(&keys);
        msg::set_exit_handler([](int status) { throw ProgramExit{status}; });
        // An unpaced virtual unit outruns the bridge's host-bound buffer with
        // 16 KiB replies: read back in 1 KiB chunks.
        commands::set_read_back_chunk(1024);
#if defined(_WIN32)
        // ReadDirectoryChangesW reports a write some time after it, on the
        // system's time, which the virtual clock does not wait for; inotify
        // has the event queued when the write returns. The platform watch
        // itself is tested in file_watch_test.
        devtools::set_file_watch_factory(devtools::make_polling_watch);
#endif
    }

    // Plugs in a virtual unit on the USB bridge, or on an FTDI adapter (the
    // direct serial port, where the link stays open across the loop).
    void start(bool over_usb) {
        usb = over_usb;
        unit = std::make_unique<VirtualUnit>(
            kavrin::sim::UnitConfig{}, usb ? VirtualUnit::Connection::UsbBridge : VirtualUnit::Connection::FtdiAdapter);
        if (usb) {
            kavrin::sim::install_usb_in_link(*unit);
        } else {
            kavrin::sim::install_serial_in_link(*unit);
        }
        unit->plug();
    }
    void TearDown() override {
        EXPECT_FALSE(keys.timed_out) << "a step waited for something that never came";
        if (HasFailure()) {
            const std::string text = console.text();
            std::cerr << "---- console (end) ----\n" << text.substr(text.size() > 6000 ? text.size() - 6000 : 0) << "\n";
        }
        kavrin::sim::uninstall_from_link();
        commands::set_read_back_chunk(std::nullopt);
        devtools::set_file_watch_factory(nullptr);
        msg::set_exit_handler(nullptr);
        msg::set_key_source(nullptr);
        msg::set_log_folder("");
        commands::APPLICATION_BAUDRATE = commands::DEFAULT_APPLICATION_BAUDRATE;
        fs::remove_all(folder);
    }

    // Runs the loop until it ends: the exit status of q, or -1 when
    // program_unit returned (false: a programming run failed).
    int run_loop(bool* result = nullptr) {
        try {
            const bool ok = commands::program_unit(hex.string(), true, nullptr, usb, 115200);
            if (result) *result = ok;
        } catch (const ProgramExit& e) {
            return e.status;
        }
        return -1;
    }

    std::function<bool()> seen(const std::string& needle, size_t times = 1) {
        return [this, needle, times] { return count_of(console.text(), needle) >= times; };
    }
    // A debug line of the unit after the last `mark`.
    std::function<bool()> logging_after(const std::string& mark) {
        return [this, mark] { return count_after(console.text(), mark, "+CSQ") >= 1; };
    }
    // A debug line of the unit after the `runs`-th programming run.
    std::function<bool()> logging_after_run(size_t runs) {
        return [this, runs] {
            return count_of(console.text(), "Total programming time") >= runs &&
                   logging_after("Total programming time")();
        };
    }
    bool has_event(const std::string& name, size_t times = 1) const {
        const auto events = unit->events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), name)) >= times;
    }
    size_t writes() const { return unit->requests(commands::CMD_WRITE_FLASH).size(); }
    // The image with another version byte (0x0606) in its header.
    // Runs `act` on a thread of its own once the console shows five block
    // writes (keys are read only between runs), unless `stop` is set first.
    kavrin::Thread during_the_writes(std::atomic<bool>& stop, std::function<void()> act) {
        return kavrin::Thread([this, &stop, act = std::move(act)] {
            while (!stop && count_of(console.text(), "cmd_write_flash") < 5) kavrin::sleep(0.005);
            if (!stop) act();
        });
    }

    uint8_t hex_flash_byte(uint32_t address) const {
        const auto table = *intelhex::read_intelhex(hex.string());
        for (const auto& [at, bytes] : table)
            if (at <= address && address < at + bytes.size()) return bytes[address - at];
        return 0xFF;
    }
    std::string with_version(uint8_t version) const { return with_byte(0x0606, version); }
    // The image with `value` at `address` (0x0605: the revision, 0x0606: the version).
    std::string with_byte(uint32_t address, uint8_t value) const {
        auto table = *intelhex::read_intelhex((folder / "pristine.hex").string());
        for (auto& [at, bytes] : table)
            if (at <= address && address < at + bytes.size()) bytes[address - at] = value;
        return intelhex::write_intelhex(table);
    }
    void rewrite(const std::string& text) {
        std::ofstream(hex, std::ios::binary | std::ios::trunc) << text;
        fs::last_write_time(hex, fs::last_write_time(hex) + std::chrono::seconds(++touches));
    }

    kavrin::VirtualClock vclock;
    kavrin::ClockGuard clock_guard{vclock};
    kavrin::ConsoleCapture console;
    std::unique_ptr<VirtualUnit> unit;
    bool usb = true;
    KeysWhen keys;
    fs::path folder, hex;
    std::string hex_text;
    int touches = 0;
};

// The programming runs of these tests go over the direct serial port (the
// link stays open across the loop); the USB bridge's part of the loop, its
// close and reopening, is the subject of the lost-bridge test.
TEST_F(DevLoopTest, EscAndAChangedFileReprogramTheUnitATouchAloneDoesNot) {
    start(false);
    keys.when(seen("+CSQ"), 27);
    keys.when(logging_after("Total programming time"), KeysWhen::NO_KEY);
    keys.when(
        [this] {
            fs::last_write_time(hex, fs::last_write_time(hex) + std::chrono::seconds(3));
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(logging_after("its content unchanged; nothing to program."), KeysWhen::NO_KEY);
    keys.when(
        [this] {
            rewrite(with_byte(0x0606, 75));
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(logging_after_run(2), 'q');

    EXPECT_EQ(run_loop(), 1);
    EXPECT_TRUE(keys.done());
    const std::string text = console.text();
    EXPECT_EQ(count_of(text, " Master has changed. Reprogram....."), 1u);
    EXPECT_EQ(count_of(text, "Total programming time"), 2u);
    // Two whole runs of 48 blocks each (a block may be written again after a
    // lost acknowledgement), and the unit runs the image.
    EXPECT_GE(writes(), 96u);
    EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
    // Three logger starts, each with its header in the main log.
    const auto log = read_file(msg::get_log_filename());
    EXPECT_EQ(count_of(log, "**** New log started ***"), 3u);
    EXPECT_NE(log.find("+CSQ"), std::string::npos);
}

// The loop's changed-blocks runs: the first turn finds the factory's
// application of another model and falls back to the full run; after a
// one-byte change only that block and the entry block are written, and the
// turn says how many blocks changed and how long it took; logging goes on.
TEST_F(DevLoopTest, OneByteChangeIsProgrammedAsAChangedBlocksRun) {
    start(false);
    auto table = *intelhex::read_intelhex(hex.string());
    auto& [at, bytes] = *std::next(table.begin(), static_cast<long>(table.size() / 2));
    bytes[0] ^= 0x01;
    const std::string changed = intelhex::write_intelhex(table);
    size_t writes_before = 0;
    keys.when(seen("+CSQ"), 27);
    keys.when(logging_after("Total programming time"), KeysWhen::NO_KEY);
    keys.when(
        [&] {
            writes_before = writes();
            rewrite(changed);
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(logging_after_run(2), 'q');
    bool ignored = false;
    try {
        ignored = commands::program_unit(hex.string(), true, nullptr, false, 115200, std::nullopt, std::nullopt,
                                         commands::RunKind::Changed);
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_FALSE(ignored);
    EXPECT_TRUE(keys.done());
    const std::string text = console.text();
    EXPECT_EQ(count_of(text, "; falling back to the full run."), 1u);
    EXPECT_EQ(count_of(text, "development_loop: full run, 48 of 48 blocks changed, 48 written; turn "), 1u);
    EXPECT_EQ(count_of(text, "development_loop: changed run, 1 of 48 blocks changed, 2 written; turn "), 1u);
    // The changed block, the entry block without its entry row, the entry row.
    EXPECT_EQ(writes() - writes_before, 3u);
    EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
    const auto flash = unit->flash();
    EXPECT_EQ(flash[at], bytes[0]);
}

TEST_F(DevLoopTest, LostBridgeReopensTheLinkAndLogsAgainWithoutProgramming) {
    start(true);
    keys.when(seen("+CSQ"), KeysWhen::NO_KEY);
    keys.when(
        [this] {
            unit->unplug();
            unit->plug_after(1.0);
            return true;
        },
        KeysWhen::NO_KEY);
    // Logging resumed on the new link: a debug line after the new set-up.
    keys.when([this] { return seen("Setting up USB device...", 2)() && logging_after("Setting up USB device...")(); },
              'q');
    const auto start = count_of(console.text(), "Setting up USB device...");

    EXPECT_EQ(run_loop(), 1);
    EXPECT_GE(count_of(console.text(), "Setting up USB device..."), start + 2);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(count_of(console.text(), "Total programming time"), 0u);
}

// A failed turn says what failed in one line, leaves the unit as well as
// it can (its application running again when nothing was erased), and the
// loop goes on: the next good change is programmed.
TEST_F(DevLoopTest, FailedTurnSaysWhatFailedAndTheNextChangeIsProgrammed) {
    struct Case {
        const char* what;
        bool usb;
        std::function<void(VirtualUnit&)> fault;  // before the bad turn
        std::string bad_image;                    // empty: the good one, v75
        const char* line;
    } cases[] = {
        {"writes refused", false, [](VirtualUnit& u) { u.refuse(commands::CMD_WRITE_FLASH, 1000); }, "",
         "development_loop: The turn failed: a write or erase failed; the unit waits in its boot loader."},
        {"another revision", false, [](VirtualUnit&) {}, with_byte(0x0605, 9),
         "development_loop: The turn failed: the image does not fit the unit's model or revision; the unit runs its "
         "application as before."},
        {"unplugged while writing", true,
         [](VirtualUnit& u) { u.unplug_on_request(commands::CMD_WRITE_FLASH, 5, 3); }, "",
         "development_loop: The turn failed: the unit was unplugged; waiting for the unit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console.clear();
        start(c.usb);
        std::ofstream(hex, std::ios::binary | std::ios::trunc) << hex_text;
        c.fault(*unit);
        keys.when(
            [this, &c] {
                if (!seen(c.usb ? "app: uptime" : "+CSQ")()) return false;
                rewrite(c.bad_image.empty() ? with_byte(0x0606, 75) : c.bad_image);
                return true;
            },
            KeysWhen::NO_KEY);
        keys.when(
            [this, &c] {
                if (!seen("development_loop: The turn failed")()) return false;
                unit->clear_faults();
                if (!unit->plugged()) unit->plug_after(0.5);
                return true;
            },
            KeysWhen::NO_KEY);
        keys.when(
            [this] {
                if (!unit->plugged() || !seen("Logging until the file changes again")()) return false;
                rewrite(with_byte(0x0606, 76));
                return true;
            },
            KeysWhen::NO_KEY);
        keys.when([this] { return seen("; turn ")() && has_event("application started", 2); }, 'q');
        bool ignored = false;
        EXPECT_EQ(run_loop(&ignored), 1);
        EXPECT_TRUE(keys.done());
        const std::string text = console.text();
        EXPECT_EQ(count_of(text, c.line), 1u);
        EXPECT_EQ(count_of(text, "development_loop: The turn failed"), 1u);
        EXPECT_EQ(count_of(text, "; turn "), 1u);
        EXPECT_EQ(unit->flash()[0x0606], 76);
        EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
        kavrin::sim::uninstall_from_link();
    }
}

// A unit whose application writes nothing: the changed file is noticed all
// the same, and the turn asks the application to restart (no attempt at the
// bootloader's rate first), keeps the link, trusts the image it verified
// last once the unit's CRC agrees, and says its time from the change.
TEST_F(DevLoopTest, SilentUnitIsReprogrammedAndTheRememberedImageSparesTheRead) {
    start(true);
    unit->silence_application(true);
    const double begin = kavrin::now();
    keys.when(
        [this, begin] {
            if (kavrin::now() < begin + 3.0) return false;
            EXPECT_EQ(count_of(console.text(), "+CSQ"), 0u);
            rewrite(with_byte(0x2000, 0x12));
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(
        [this] {
            if (!seen("; turn ")()) return false;
            rewrite(with_byte(0x2000, 0x34));
            return true;
        },
        KeysWhen::NO_KEY);
    // Something else programs the unit meanwhile: the CRC tells.
    keys.when(
        [this] {
            if (!seen("; turn ", 2)()) return false;
            unit->firmware().load_flash(0x3000, kavrin::Bytes(64, 0x00));
            rewrite(with_byte(0x2000, 0x56));
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(seen("; turn ", 3), 'q');
    try {
        commands::program_unit(hex.string(), true, nullptr, true, 115200, std::nullopt, std::nullopt,
                               commands::RunKind::Changed);
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_TRUE(keys.done());
    const std::string text = console.text();
    EXPECT_EQ(count_of(text, " Master has changed. Reprogram....."), 3u);
    EXPECT_EQ(count_of(text, "Setting up USB device..."), 1u) << "the link was opened again";
    EXPECT_EQ(count_of(text, "Trying to break the application"), 0u) << "an attempt at the bootloader's rate first";
    EXPECT_EQ(count_of(text, "Changed blocks: the unit still holds the image last verified on it"), 1u);
    EXPECT_EQ(count_of(text, "does not match the image last verified on it; reading its flash to compare"), 1u);
    EXPECT_EQ(count_of(text, "development_loop: changed run, 1 of 48 blocks changed, 2 written; turn "), 1u);
    // The block the image changed, and the one written by something else.
    EXPECT_EQ(count_of(text, "development_loop: changed run, 2 of 48 blocks changed, 3 written; turn "), 1u);
    // The turn's time counts from the change: the settle time is in it.
    const size_t at = text.find("changed run, 1 of 48 blocks changed, 2 written; turn ");
    ASSERT_NE(at, std::string::npos);
    const double turn = std::stod(text.substr(text.find("turn ", at) + 5));
    EXPECT_GE(turn, 0.3);
    EXPECT_EQ(unit->requests(commands::CMD_READ_FLASH_CRC).size(), 2u);
    const auto flash = unit->flash();
    EXPECT_EQ(flash[0x2000], 0x56);
    EXPECT_EQ(flash[0x3000], hex_flash_byte(0x3000));
    EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
}

// A file cut short at a line boundary (a writer that paused for longer than
// the settle time) reads without a malformed line, but has no end record:
// the loop says so once, leaves the unit running and goes on logging, and
// programs the file once it is whole.
TEST_F(DevLoopTest, FileWithoutEndRecordIsRefusedUntilItIsWhole) {
    start(false);
    std::string cut = hex_text;
    cut.erase(cut.rfind(":00000001FF"));
    cut.erase(cut.rfind('\n', cut.size() - 2) + 1);  // and its last data record
    std::ofstream(hex, std::ios::binary | std::ios::trunc) << cut;
    keys.when(seen("+CSQ"), 27);
    keys.when(logging_after("logging until the file changes again"), KeysWhen::NO_KEY);
    keys.when(
        [this] {
            EXPECT_EQ(writes(), 0u);
            EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
            std::ofstream(hex, std::ios::binary | std::ios::trunc) << hex_text;
            fs::last_write_time(hex, fs::last_write_time(hex) + std::chrono::seconds(3));
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(logging_after("Total programming time"), 'q');

    EXPECT_EQ(run_loop(), 1);
    const std::string text = console.text();
    EXPECT_EQ(count_of(text, hex.string() + " has no end record (:00000001FF): the file is incomplete\n"), 1u);
    EXPECT_EQ(count_of(text, "Total programming time"), 1u);
    EXPECT_GE(writes(), 48u);
}

// A file that is still being written is not taken until it has been still
// for a moment; one the reader then refuses leaves the unit running, and
// the finished file reprograms it.
TEST_F(DevLoopTest, ProgrammingWaitsUntilTheFileIsStillAndTheReaderJudgesIt) {
    start(false);
    const std::string half = hex_text.substr(0, hex_text.size() / 2);  // cut inside a record
    auto rewrite = [this](const std::string& text) {
        std::ofstream(hex, std::ios::binary | std::ios::trunc) << text;
        fs::last_write_time(hex, fs::last_write_time(hex) + std::chrono::seconds(++touches));
    };
    keys.when(seen("+CSQ"), 27);
    // While the loop waits, a build writes the file piece by piece.
    double last_write = 0;
    for (size_t part = 1; part <= 12; ++part) {
        keys.when(
            [this, &last_write, part, half, rewrite] {
                if (kavrin::now() < last_write + 0.15) return false;
                EXPECT_EQ(writes(), 0u) << "programmed while the file was still changing";
                rewrite(half.substr(0, half.size() * part / 12));
                last_write = kavrin::now();
                return true;
            },
            KeysWhen::NO_KEY);
    }
    keys.when(seen("to be written completely"), KeysWhen::NO_KEY);
    keys.when(logging_after("logging until the file changes again"), KeysWhen::NO_KEY);
    keys.when(
        [this, rewrite] {
            EXPECT_EQ(writes(), 0u);
            EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
            rewrite(hex_text);
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(logging_after("Total programming time"), 'q');

    EXPECT_EQ(run_loop(), 1);
    EXPECT_GE(writes(), 48u);
    EXPECT_EQ(count_of(console.text(), "Total programming time"), 1u);
}

// Keys pressed while the loop waits for the file keep working: q and
// Ctrl-C end the program, any other key reaches the logger afterwards.
TEST_F(DevLoopTest, KeysDuringTheWaitForTheFileKeepWorking) {
    struct Case {
        const char* what;
        int key;  // NO_KEY: Ctrl-C
        const char* shown_after_programming;
    } cases[] = {
        {"b goes on to the logger", 'b', "*** Fire alarm about to be started ****"},
        {"q quits", 'q', nullptr},
        {"Ctrl-C quits", KeysWhen::NO_KEY, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console.clear();
        start(false);
        std::ofstream(hex, std::ios::binary | std::ios::trunc) << hex_text;
        keys.when(
            [this] {
                if (!seen("+CSQ")()) return false;
                fs::remove(hex);  // a build starts over
                return true;
            },
            27);
        keys.when(
            [this, &c] {
                if (!seen("to be written completely")()) return false;
                if (c.key == KeysWhen::NO_KEY) std::raise(SIGINT);
                return true;
            },
            c.key);
        if (c.shown_after_programming) {
            keys.when(
                [this] {
                    std::ofstream(hex, std::ios::binary | std::ios::trunc) << hex_text;
                    return true;
                },
                KeysWhen::NO_KEY);
            keys.when(logging_after("Total programming time"), 'q');
        }
        EXPECT_EQ(run_loop(), 1);
        EXPECT_TRUE(keys.done());
        const std::string text = console.text();
        if (c.shown_after_programming) {
            const auto programmed = text.find("Total programming time");
            ASSERT_NE(programmed, std::string::npos);
            EXPECT_NE(text.find(c.shown_after_programming, programmed), std::string::npos);
        } else {
            EXPECT_EQ(writes(), 0u);
        }
        EXPECT_EQ(count_of(text, "Ctrl-C\n"), c.key == KeysWhen::NO_KEY ? 1u : 0u);
    }
}

// Ctrl-C while the loop programs the unit ends the program in order: the
// transport closed, "Ctrl-C", exit status 1 (not the signal's end).
TEST_F(DevLoopTest, CtrlCWhileProgrammingEndsWithStatusOne) {
    start(false);
    keys.when(seen("+CSQ"), 27);
    std::atomic<bool> stop{false};
    kavrin::Thread presser = during_the_writes(stop, [] { std::raise(SIGINT); });
    const int status = run_loop();
    stop = true;
    presser.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(count_of(console.text(), "Ctrl-C\n"), 1u);
    EXPECT_EQ(count_of(console.text(), "Total programming time"), 0u);
    EXPECT_LT(writes(), 48u);
}

// A file rebuilt while the unit is programmed is noticed when the run ends
// (the logger notes the file's time only when it starts), and the unit gets
// the new image.
TEST_F(DevLoopTest, FileChangedDuringTheRunIsProgrammedWhenTheRunEnds) {
    start(false);
    const std::string newer = with_version(75);
    keys.when(seen("+CSQ"), 27);
    // Keys are read only between runs: the build rewrites the file from a
    // thread of its own, in the middle of the writes.
    std::atomic<bool> stop{false};
    kavrin::Thread build = during_the_writes(stop, [this, newer] { rewrite(newer); });
    double first_run_end = -1;
    keys.when(
        [this, &first_run_end] {
            if (!seen("Total programming time")()) return false;
            if (first_run_end < 0) first_run_end = kavrin::now();
            // Done when the second run is over and logging goes on, or, should
            // the change go unnoticed, after ten seconds of logging.
            return (seen("Total programming time", 2)() && logging_after("Total programming time")()) ||
                   kavrin::now() > first_run_end + 10;
        },
        'q');

    const int status = run_loop();
    stop = true;
    build.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(count_of(console.text(), "changed during the run; taking it again."), 1u);
    EXPECT_EQ(count_of(console.text(), "Total programming time"), 2u);
    EXPECT_EQ(unit->flash()[0x0606], 75);
    EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
}

// The image is read once, before the unit is touched, and what was read is
// programmed: a file that turns bad while the unit enters its bootloader
// does not leave the unit there; the bad file is refused afterwards and
// logging goes on.
TEST_F(DevLoopTest, ImageIsReadBeforeTheUnitIsTouchedAndWhatWasReadIsProgrammed) {
    struct Case {
        const char* what;
        std::string text;
        const char* refusal;
    };
    std::string broken = hex_text;
    broken[broken.find('\n') + 5] ^= 1;  // checksum error in the second record
    const Case cases[] = {
        {"malformed", broken, "development_loop: Error! "},
        {"no application", ":020000040000FA\n:0400000012345678E8\n:00000001FF\n",
         "The image holds no data in the application area 0x0600..0xffff."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console.clear();
        start(false);
        std::ofstream(hex, std::ios::binary | std::ios::trunc) << hex_text;
        keys.when(seen("+CSQ"), 27);
        keys.when(logging_after("logging until the file changes again"), 'q');
        // The build rewrites the file while the unit enters its bootloader.
        std::atomic<bool> stop{false};
        kavrin::Thread build([this, &stop, &c] {
            while (!stop && !seen("Baudrate: 250000")()) kavrin::sleep(0.001);
            if (!stop) rewrite(c.text);
        });
        const int status = run_loop();
        stop = true;
        build.join();
        EXPECT_EQ(status, 1);
        const std::string text = console.text();
        EXPECT_EQ(count_of(text, "Total programming time"), 1u);
        EXPECT_NE(text.find(c.refusal, text.find("Total programming time")), std::string::npos);
        EXPECT_EQ(unit->mode(), kavrin::sim::UnitMode::Application);
        EXPECT_EQ(unit->flash()[0x0606], 74);
    }
}

TEST_F(DevLoopTest, MalformedFileLeavesTheUnitRunningAndWaitsForTheNextChange) {
    start(false);
    std::string broken = hex_text;
    broken[broken.find('\n') + 5] ^= 1;  // a wrong digit in the second record: checksum error
    std::ofstream(hex, std::ios::binary | std::ios::trunc) << broken;
    keys.when(seen("+CSQ"), 27);
    keys.when(logging_after("logging until the file changes again"), KeysWhen::NO_KEY);
    keys.when(
        [this] {
            std::ofstream(hex, std::ios::binary | std::ios::trunc) << hex_text;
            fs::last_write_time(hex, fs::last_write_time(hex) + std::chrono::seconds(3));
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when(logging_after("Total programming time"), 'q');

    EXPECT_EQ(run_loop(), 1);
    const std::string text = console.text();
    EXPECT_NE(text.find("development_loop: Error! "), std::string::npos);
    EXPECT_EQ(count_of(text, "Total programming time"), 1u);
    EXPECT_GE(writes(), 48u);
}

// Ctrl-C ends the logger within 0.1 s of clock time wherever it is: while
// the bridge is claimed, and while and just after s and r claim it, talk to
// the unit and give it back.
TEST_F(DevLoopTest, CtrlCEndsTheLoggerWithinATenthOfASecond) {
    struct Case {
        const char* what;
        int key;
        std::string mark;  // Ctrl-C once this has been printed so often, and
        size_t times;
        double delay;      // this much clock time later
    } cases[] = {
        {"claimed", '!', "Enable writing to comport..", 1, 0.5},
        {"! claiming", '!', "USB/RS232 version", 2, 0.0},
        {"s claiming", 's', "USB/RS232 version", 2, 0.05},
        {"s waiting", 's', "USB/RS232 version", 2, 0.5},
        {"just after s", 's', "usbhid: released the cookie.", 1, 0.0},
        {"r claiming", 'r', "USB/RS232 version", 2, 0.05},
        {"r entering", 'r', "Baudrate: 250000", 1, 0.0},
        {"just after r", 'r', "usbhid: released the cookie.", 1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console.clear();
        start(true);
        commands::APPLICATION_BAUDRATE = 115200;
        keys.when(seen("+CSQ"), c.key);
        std::atomic<bool> stop{false};
        double pressed = -1;
        kavrin::Thread presser([this, &stop, &pressed, &c] {
            while (!stop && !seen(c.mark, c.times)()) kavrin::sleep(0.001);
            if (c.delay > 0) kavrin::sleep(c.delay);
            if (stop) return;
            pressed = kavrin::now();
            std::raise(SIGINT);
        });
        msg::init(true);
        int status = -1;
        try {
            msg::app_logger(115200);
        } catch (const ProgramExit& e) {
            status = e.status;
        }
        const double ended = kavrin::now();
        stop = true;
        presser.join();
        EXPECT_EQ(status, 1);
        ASSERT_GE(pressed, 0);
        EXPECT_LE(ended - pressed, 0.1);
        kavrin::sim::uninstall_from_link();
    }
}

TEST_F(DevLoopTest, LoggerKeysRAndSRestartTheApplication) {
    start(true);
    // r: through the bootloader; s: the logger's own restart request. Both
    // leave the application running and logging going on.
    commands::APPLICATION_BAUDRATE = 115200;
    keys.when(seen("+CSQ"), 'r');
    keys.when([this] { return has_event("application started", 2) && logging_after("Baudrate: 250000")(); }, 's');
    keys.when([this] { return has_event("soft restart") && logging_after("wait_for:")(); }, 'q');
    msg::init(true);
    int status = -1;
    try {
        msg::app_logger(115200);
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(keys.done());
    EXPECT_TRUE(has_event("reboot request"));
    EXPECT_EQ(unit->requests(commands::CMD_RUN_APPLICATION).size(), 1u);
}

}  // namespace

namespace {
// Every line of the main logs (the unit's, named by its serial), in order.
std::string main_logs(const fs::path& logs) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (name.find("-log.txt") != std::string::npos) text += read_file(entry.path());
    }
    std::erase(text, '\r');  // a Windows log's line ends
    return text;
}
}  // namespace

// A re-plug under the logger loses nothing the unit sends once it is back:
// its boot banner and first debug line reach the log as well as the screen.
TEST_F(DevLoopTest, ReplugLosesNoLineOfTheUnitsStart) {
    start(true);
    keys.when(seen("app: uptime=2 s"), KeysWhen::NO_KEY);
    keys.when(
        [this] {
            unit->unplug();
            unit->plug_after(1.0);
            return true;
        },
        KeysWhen::NO_KEY);
    keys.when([this] { return seen("app: started", 2)() && seen("app: uptime=2 s", 2)(); }, 'q');
    EXPECT_EQ(run_loop(), 1);
    const std::string logged = main_logs(folder / "logs");
    EXPECT_EQ(count_of(logged, " app: started\n"), 2u) << logged;
    EXPECT_EQ(count_of(logged, " app: uptime=1 s\n"), 2u) << logged;
    EXPECT_EQ(count_of(logged, " ~APP>\n"), 2u) << logged;
}
