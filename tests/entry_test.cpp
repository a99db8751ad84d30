// Entering the bootloader: the text handshake and connect_bootloader against
// the virtual unit over its USB bridge (freshly reset, announcing late,
// running its application, silent, unplugged, of an unsupported version),
// and the unanswered-unlock path on a scripted transport.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "bootloader/protocol/commands.h"
#include "util/console_keys.h"
#include "bootloader/protocol/handshake.h"
#include "bootloader/link/msg.h"
#include "bootloader/protocol/run_events.h"
#include "msg_fake_transport.h"
#include "sim/virtual_unit.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

using namespace kavrin::sim;

namespace {

// "Baudrate: N" lines in the order printed.
std::vector<int> baudrate_lines(const std::string& text) {
    std::vector<int> rates;
    std::regex re("Baudrate: (\\d+)\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        rates.push_back(std::stoi((*it)[1]));
    }
    return rates;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// A virtual unit on the link, on the virtual clock, with the console captured.
class Entry : public ::testing::Test {
protected:
    // Slow: the entry's 0.2 s listening windows and 0.1 s answer reads must
    // hold on a heavily loaded machine.
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::NoKeys no_keys;
    std::unique_ptr<VirtualUnit> unit;
    std::unique_ptr<kavrin::ConsoleCapture> console;

    void SetUp() override {
        msg::set_key_source(&no_keys);
        console = std::make_unique<kavrin::ConsoleCapture>();
        commands::bootloader_info().reset();
    }
    void TearDown() override {
        if (msg::comport()) msg::close();
        uninstall_from_link();
        unit.reset();
        msg::set_key_source(nullptr);
        console.reset();
        commands::APPLICATION_BAUDRATE = commands::DEFAULT_APPLICATION_BAUDRATE;
        commands::BOOTLOADER_BAUDRATE = commands::DEFAULT_BOOTLOADER_BAUDRATE;
    }
    // Makes the unit, plugs it in and opens the link (which claims the bridge).
    void plug_in(UnitConfig config = {}) {
        unit = std::make_unique<VirtualUnit>(config);
        install_usb_in_link(*unit);
        unit->plug();
        msg::init(true);
        console->clear();
    }
    std::string text() const { return console->text(); }
    // The tests also run in the kinder world of KAVRIN_WORLD.
    static bool repeating_world() { return Leniency::from_environment().repeating_announcement; }
    bool bridge_at(int baud) const { return std::abs(unit->bridge().uart_baud() - baud) <= baud / 100; }
};

}  // namespace

TEST_F(Entry, UnitJustResetIsAnsweredInTheFirstWindow) {
    plug_in();
    // The power-on announcement went by while the link was opened; the
    // processor restarts just as the listening begins (a bootloader that
    // repeats its announcement is still announcing).
    if (!repeating_world()) unit->reset_after(0.05);
    ASSERT_TRUE(commands::connect_bootloader(1));
    ASSERT_TRUE(commands::bootloader_info().has_value());
    EXPECT_EQ(commands::bootloader_info()->version, 0x0202);
    EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
    EXPECT_TRUE(bridge_at(250000));

    const std::string t = text();
    std::smatch took;
    ASSERT_TRUE(std::regex_search(t, took, std::regex("\nset_bootloader_mode: Restart took: (\\d+\\.\\d\\d)\n")));
    EXPECT_NE(t.find("set_bootloader_mode: len=2 got: OK"), std::string::npos);
    EXPECT_EQ(t.find("trying again"), std::string::npos);
    EXPECT_NE(t.find("Bootinfo: hardwareID=5047 revision=1"), std::string::npos);
    EXPECT_EQ(baudrate_lines(t), std::vector<int>{250000});
    ASSERT_EQ(unit->requests().size(), 1u);
    EXPECT_EQ(unit->requests()[0].code, 0);
}

TEST_F(Entry, AnnouncementFirstInTheSecondWindowIsAnsweredThere) {
    plug_in();
    ASSERT_TRUE(unit->firmware().wait_for_mode(UnitMode::Application, 10.0));
    // The processor restarts 0.6 s into the listening, after window 1.
    unit->reset_after(0.6);
    ASSERT_TRUE(commands::_unlock_bootloader(1.2));
    const std::string t = text();
    auto nudge = t.find("\ntrying again 2 - sending \"x\"\n");
    auto took = t.find("set_bootloader_mode: Restart took: ");
    ASSERT_NE(nudge, std::string::npos);
    EXPECT_LT(nudge, took);
    EXPECT_EQ(count_of(t, "trying again"), 1u);
    EXPECT_TRUE(bridge_at(250000));
    EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
}

TEST_F(Entry, RunningApplicationIsBrokenInThroughTheRebootRequest) {
    plug_in();
    commands::APPLICATION_BAUDRATE = 115200;  // as the worker sets it for model 5047
    ASSERT_TRUE(unit->firmware().wait_for_mode(UnitMode::Application, 10.0));
    console->clear();

    ASSERT_TRUE(commands::connect_bootloader(1)) << text();
    EXPECT_EQ(unit->firmware().count_events("reboot request"), 1u);
    EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
    EXPECT_TRUE(bridge_at(250000));
    const std::string t = text();
    // The direct attempt fails and leaves the application rate, printed twice.
    EXPECT_EQ(baudrate_lines(t), (std::vector<int>{250000, 115200, 115200, 250000}));
    auto failed = t.find("\nTrying to unlock the boot loader... failed.\n");
    auto waiting = t.find("\nWaiting 10 s for application boot cmd.\n");
    auto seen = t.find("wait_for:" + std::string(handshake::APPLICATION_ANNOUNCEMENT));
    auto second = t.find("(timeout=6.00)");
    EXPECT_LT(failed, waiting);
    EXPECT_LT(waiting, seen);
    EXPECT_LT(seen, second);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(t.find("Bootinfo: version=2.2"), std::string::npos);
}

// A freshly plugged unit announced itself while the link was opened; the
// nudge before window 2 brings the announcement back.
TEST_F(Entry, FreshlyPluggedUnitIsAnsweredAfterTheNudge) {
    plug_in();
    ASSERT_TRUE(commands::connect_bootloader(1)) << text();
    const std::string t = text();
    EXPECT_EQ(count_of(t, "trying again 2"), repeating_world() ? 0u : 1u);
    EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
}

// After the reboot request the bootloader announces itself once, 2 ms after
// the request has reached the application. The host is at the bootloader
// rate by then and keeps what came, or a nudge within window 1 brings a
// missed announcement back: the entry never needs window 2, whatever the
// host's timer granularity or scheduling delay and the application's rate.
TEST_F(Entry, RebootRequestIsAnsweredInTheFirstWindow) {
    using Timing = kavrin::VirtualClock::HostTiming;
    for (Timing timing : {Timing::Exact, Timing::Coarse, Timing::Jitter}) {
        for (uint8_t hardware_id : {47, 12}) {  // 115200 and 4800 baud
            SCOPED_TRACE(std::string(kavrin::VirtualClock::to_string(timing)) + " model " +
                         std::to_string(5000 + hardware_id));
            vclock.set_host_timing(timing, 5 + hardware_id);
            UnitConfig config;
            config.hardware_id = hardware_id;
            plug_in(config);
            commands::APPLICATION_BAUDRATE = config.app_baudrate();
            ASSERT_TRUE(unit->firmware().wait_for_mode(UnitMode::Application, 10.0));
            console->clear();
            ASSERT_TRUE(commands::connect_bootloader(1)) << text();
            const std::string t = text();
            const auto second = t.find("(timeout=6.00)");
            ASSERT_NE(second, std::string::npos);
            EXPECT_EQ(t.find("trying again", second), std::string::npos) << t.substr(second);
            std::smatch took;
            const std::string after = t.substr(second);
            ASSERT_TRUE(std::regex_search(after, took, std::regex("Restart took: (\\d+\\.\\d\\d)")));
            EXPECT_LT(std::stod(took[1]), 0.2);
            EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
            msg::close();
            uninstall_from_link();
            unit.reset();
        }
    }
}

TEST_F(Entry, NoAnswerAtAllLeavesTheBootloaderRate) {
    plug_in();
    unit->hold_in_reset(true);  // the bridge answers, the processor does not
    double start = kavrin::now();
    EXPECT_FALSE(commands::connect_bootloader(1));
    double took = kavrin::now() - start;
    // 0.2 + 1.2 + 10.0 s of listening, then the 1.0 s pause.
    EXPECT_GE(took, 12.3);
    EXPECT_LT(took, 20.0);
    const std::string t = text();
    EXPECT_EQ(baudrate_lines(t), (std::vector<int>{250000, 4800, 4800, 250000}));
    auto error = t.find("\nset_bootloader_mode: Error! Failed entering bootloader mode.\n");
    auto last = t.find("connect_bootloader: ERROR! Failed connecting to the boot loader.\n");
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(error, last);
    EXPECT_EQ(t.find("(timeout=6.00)"), std::string::npos);
    EXPECT_TRUE(bridge_at(250000));
    EXPECT_TRUE(unit->requests().empty());
    // Nothing announced itself, so nothing was late: no entry again.
    EXPECT_EQ(t.find("trying the entry again"), std::string::npos);
}

// A busy computer answers the bootloader's announcement too late: the
// strict bootloader takes the unlock reply for other characters and
// announces itself again, and the information request gets no frame. The
// first attempt runs as it always did; then the entry is tried again, up
// to twice, each time with a line that says why.
TEST_F(Entry, LateUnlockReplyIsTriedAgain) {
    const std::string again = "connect_bootloader: The unlock reply came too late for the boot loader; "
                              "trying the entry again (";
    const struct {
        int late;  // unlock replies that come 80 ms late
        bool entered;
    } cases[] = {{1, true}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.late);
        plug_in();
        commands::APPLICATION_BAUDRATE = 115200;  // as the worker sets it for model 5047
        run_events::begin_run();
        unit->bridge().delay_unlock_replies(c.late, 0.08);
        EXPECT_EQ(commands::connect_bootloader(1), c.entered) << text();
        const std::string t = text();
        const size_t retries = static_cast<size_t>(std::min(c.late, commands::LATE_UNLOCK_RETRIES));
        EXPECT_EQ(count_of(t, again), retries);
        EXPECT_EQ(count_of(t, "Trying to break the application"), 1 + retries);
        // The first attempt's lines: the answer to the late reply is the
        // announcement again, and the information request gets no frame.
        const size_t first_retry = t.find(again);
        const std::string first = t.substr(0, first_retry);
        EXPECT_NE(first.find("set_bootloader_mode: got:  7e42544c3e"), std::string::npos) << first;
        EXPECT_NE(first.find("send: Error: did not receive any data!"), std::string::npos) << first;
        EXPECT_EQ(first.find("connect_bootloader: ERROR!"), std::string::npos);
        EXPECT_NE(t.find(again + "1 of 2)."), std::string::npos);
        if (c.entered) {
            EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
            EXPECT_EQ(t.find("connect_bootloader: ERROR!"), std::string::npos);
            EXPECT_EQ(run_events::current_cause(), run_events::Cause::None);
        } else {
            EXPECT_NE(t.find(again + "2 of 2)."), std::string::npos);
            EXPECT_EQ(t.rfind("connect_bootloader: ERROR! Failed connecting to the boot loader.\n"),
                      t.size() - std::string("connect_bootloader: ERROR! Failed connecting to the boot loader.\n").size());
            EXPECT_EQ(run_events::current_cause(), run_events::Cause::NoBootloader);
        }
        msg::close();
        uninstall_from_link();
        unit.reset();
    }
}

// Once this run has erased anything, a late unlock reply ends the entry as
// any failed entry does: the one attempt asked for, and the usual lines.
TEST_F(Entry, LateUnlockReplyAfterAnEraseIsNotTriedAgain) {
    plug_in();
    run_events::begin_run();
    ASSERT_TRUE(commands::connect_bootloader(1)) << text();
    ASSERT_TRUE(commands::cmd_erase_flash(0x0600, 63));
    unit->firmware().reset();  // back in its bootloader, locked
    unit->bridge().delay_unlock_replies(1, 0.08);
    console->clear();
    EXPECT_FALSE(commands::connect_bootloader(1));
    const std::string t = text();
    EXPECT_EQ(count_of(t, "Trying to break the application"), 1u);
    EXPECT_EQ(t.find("trying the entry again"), std::string::npos);
    const auto not_again = t.find("connect_bootloader: The boot loader did not take the unlock reply; the unit's "
                                  "flash was erased in this run, so the entry is not tried again.\n");
    const auto error = t.find("connect_bootloader: ERROR! Failed connecting to the boot loader.\n");
    ASSERT_NE(not_again, std::string::npos) << t;
    EXPECT_LT(not_again, error);
    EXPECT_EQ(run_events::current_cause(), run_events::Cause::NoBootloader);
}

TEST_F(Entry, UnsupportedVersionsEndTheEntryAfterOneRead) {
    struct Case {
        uint16_t version;
        std::vector<int> codes;  // requests the unit served
        UnitMode left_in;
    };
    const Case cases[] = {
        {0x03FF, {0, 1, 8}, UnitMode::Application},  // test sequence, then refused
        {0x0100, {0}, UnitMode::BootloaderUnlocked},
    };
    for (const auto& c : cases) {
        UnitConfig config;
        config.bootloader_version = c.version;
        plug_in(config);
        EXPECT_FALSE(commands::connect_bootloader(3)) << c.version;
        EXPECT_TRUE(unit->firmware().wait_for_mode(c.left_in, 1.0)) << to_string(unit->mode());
        std::vector<int> codes;
        for (const auto& r : unit->requests()) codes.push_back(r.code);
        EXPECT_EQ(codes, c.codes) << c.version;
        ASSERT_TRUE(commands::bootloader_info().has_value());
        EXPECT_EQ(commands::bootloader_info()->error, "Version not supported.");
        const std::string t = text();
        EXPECT_EQ(count_of(t, "Trying to break the application"), 1u);
        EXPECT_NE(t.find("Error! The version of the boot loader is not supported."), std::string::npos);
        EXPECT_EQ(t.find("connect_bootloader: ERROR!"), std::string::npos);
        if (c.version == 0x03FF) {
            EXPECT_NE(t.find(" === Test seq ===\n\n\n === Read flash 0, 10 ===\n"), std::string::npos);
            kavrin::Bytes first = unit->firmware().read_flash(0, 10);
            EXPECT_NE(t.find(kavrin::sequence_form(first)), std::string::npos);
        }
        msg::close();
        uninstall_from_link();
        unit.reset();
    }
}

TEST_F(Entry, LostInformationReplyStartsTheNextAttemptAtOnce) {
    plug_in();
    unit->drop_replies(0, 1);
    EXPECT_FALSE(commands::connect_bootloader(2));
    const std::string t = text();
    // The unlocked bootloader waits silently for frames, so the second entry
    // finds neither announcement: the unit must be reset to recover.
    EXPECT_EQ(count_of(t, "Trying to break the application"), 2u);
    auto lost = t.find("send: Error: did not receive any data!");
    auto again = t.find("Trying to break the application", lost);
    ASSERT_NE(lost, std::string::npos);
    ASSERT_NE(again, std::string::npos);
    EXPECT_EQ(unit->requests().size(), 1u);

    // Unplugging and plugging in again brings the bootloader back.
    msg::close();
    unit->unplug();
    unit->plug();
    msg::init(true);
    EXPECT_TRUE(commands::connect_bootloader(1));
}

TEST_F(Entry, DisconnectDuringTheEntryEndsEveryWait) {
    plug_in();
    unit->hold_in_reset(true);
    unit->unplug_after(0.1);
    double start = kavrin::now();
    EXPECT_FALSE(commands::connect_bootloader(1));
    // The bridge transport notices within 0.5 s and a read in progress runs
    // to its end; the 10 s wait for the application does not happen.
    EXPECT_LT(kavrin::now() - start, 4.0);
    const std::string t = text();
    auto gone = t.find("wait_for: Device is no longer connected.\n");
    ASSERT_NE(gone, std::string::npos) << t;
    EXPECT_LT(gone, t.find("\nset_bootloader_mode: Error! Failed entering bootloader mode.\n"));
    EXPECT_NE(t.find("connect_bootloader: ERROR! Failed connecting to the boot loader."), std::string::npos);
    EXPECT_FALSE(msg::is_connected());
}

// The announcement comes, but the unlock reply gets no answer in time: a
// second nudge and window 2, where any answer counts.
TEST(EntryScripted, UnansweredUnlockTriesTheSecondWindow) {
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard(vclock);
    msg_test::LinkWithFake link;
    kavrin::NoKeys no_keys;
    msg::set_key_source(&no_keys);
    kavrin::ConsoleCapture console;
    msg::init(true);
    auto& port = link.fake();
    const std::string announcement(handshake::BOOTLOADER_ANNOUNCEMENT);
    port.arrive(announcement, 0.05);  // after the flush
    port.arrive(announcement, 0.5);
    port.arrive("\x01\xFE");
    ASSERT_TRUE(commands::_unlock_bootloader(1.2));
    const std::string unlock(handshake::UNLOCK_REPLY);
    EXPECT_EQ(port.writes, (std::vector<std::string>{unlock, "x", unlock}));
    const std::string t = console.text();
    EXPECT_NE(t.find("set_bootloader_mode: len=0 got: \n\ntrying again 1 - sending \"x\"\n"), std::string::npos);
    EXPECT_NE(t.find("set_bootloader_mode: got:  01fe\nset_bootloader_mode: got illegal char.\n"),
              std::string::npos);
    EXPECT_EQ(t.find("trying again 2"), std::string::npos);
    msg::set_key_source(nullptr);
}

// The console never holds up the link: a console that takes 25 ms for every
// write, longer than the 20 ms in which the unlock reply must follow the
// announcement, still sees the bootloader entered, and every line arrives
// in order, the announcement's line after the reply was written.
TEST_F(Entry, SlowConsoleDoesNotHoldUpTheUnlockReply) {
    std::mutex mutex;
    std::string written;
    kavrin::set_console_sink([&](std::string_view text) {
        kavrin::sleep(0.025);
        std::lock_guard lock(mutex);
        written.append(text);
    });
    unit = std::make_unique<VirtualUnit>();
    install_usb_in_link(*unit);
    unit->plug();
    ASSERT_TRUE(msg::init(true));
    const bool entered = commands::connect_bootloader(1);
    // The writer catches up on the clock, then the lines are looked at.
    while (!kavrin::console_idle()) kavrin::sleep(0.01);
    kavrin::set_console_sink(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(entered) << written;
    EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
    const size_t matched = written.find("wait_for:" + std::string(handshake::BOOTLOADER_ANNOUNCEMENT));
    const size_t took = written.find("set_bootloader_mode: Restart took:");
    ASSERT_NE(matched, std::string::npos) << written;
    ASSERT_NE(took, std::string::npos) << written;
    EXPECT_LT(matched, took);
    EXPECT_NE(written.find("set_bootloader_mode: len=2 got: OK"), std::string::npos) << written;
    EXPECT_EQ(written.find("console line"), std::string::npos) << written;  // nothing lost
}

// Over the FTDI adapter the unit's bytes wait in the chip for its latency
// timer; the port sets it to 1 ms at open, so the unlock reply still follows
// the announcement within the bootloader's window, whatever the host's
// timing, also for an application broken in through the reboot request.
TEST_F(Entry, OverTheAdapterWithItsLatencyTimer) {
    using Timing = kavrin::VirtualClock::HostTiming;
    for (Timing timing : {Timing::Exact, Timing::Coarse, Timing::Jitter}) {
        SCOPED_TRACE(kavrin::VirtualClock::to_string(timing));
        vclock.set_host_timing(timing, 11);
        unit = std::make_unique<VirtualUnit>(UnitConfig{}, VirtualUnit::Connection::FtdiAdapter);
        install_serial_in_link(*unit);
        unit->plug();
        msg::init(false);
        EXPECT_TRUE(console->contains("rs232: latency timer of /dev/ttyUSB0: 16 ms, set to 1 ms\n"));
        commands::APPLICATION_BAUDRATE = 115200;
        ASSERT_TRUE(unit->firmware().wait_for_mode(UnitMode::Application, 10.0));
        console->clear();
        EXPECT_TRUE(commands::connect_bootloader(1)) << text();
        EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
        msg::close();
        uninstall_from_link();
        unit.reset();
    }
}
