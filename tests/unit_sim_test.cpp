// The virtual unit's firmware on its serial line: the bootloader's
// announcement and unlock, its requests and flash rules, the application's
// handshake and keys, and the faults. The host side is a plain recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bootloader/protocol/commands.h"
#include "util/console_keys.h"
#include "bootloader/protocol/handshake.h"
#include "bootloader/devtools/logger.h"
#include "sim/unit_firmware.h"
#include "sim/virtual_unit.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

using kavrin::Bytes;
using kavrin::FlatMemory;
using namespace kavrin::sim;

namespace {

constexpr int BOOT = 250000;

// The host end of the line: records what the unit sends and at which rate.
class RecordingHost final : public HostSide {
public:
    void send_burst(const std::string& bytes, int line_baud) override {
        std::lock_guard lock(mutex_);
        text_ += bytes;
        last_rate_ = line_baud;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    int last_rate() const {
        std::lock_guard lock(mutex_);
        return last_rate_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }
    // Waits (unit clock) until the recorded text holds `needle`.
    bool wait_for(const std::string& needle, double timeout = 20.0) const {
        double deadline = kavrin::now() + timeout;
        while (kavrin::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            kavrin::sleep(0.005);
        }
        return text().find(needle) != std::string::npos;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    int last_rate_ = 0;
};

// The first complete reply frame in `text`, checked and without CRC;
// absent when there is none or its CRC is wrong.
std::optional<Bytes> first_reply(const std::string& text) {
    size_t start = text.find('\x0F');
    if (start == std::string::npos) return std::nullopt;
    Bytes body;
    bool escaped = false;
    for (size_t i = start + 1; i < text.size(); ++i) {
        auto b = static_cast<uint8_t>(text[i]);
        if (!escaped && b == 0x05) {
            escaped = true;
            continue;
        }
        if (!escaped && b == 0x04) {
            if (body.size() < 2) return std::nullopt;
            uint16_t crc = static_cast<uint16_t>(body[body.size() - 2] | (body.back() << 8));
            body.resize(body.size() - 2);
            if (crc != crc16_xmodem(body.data(), body.size())) return std::nullopt;
            return body;
        }
        escaped = false;
        body.push_back(b);
    }
    return std::nullopt;
}

class SimFirmware : public ::testing::Test {
protected:
    // Moderate: the firmware's 50 ms announcements must keep their pace on a
    // busy machine.
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    RecordingHost host;
    std::unique_ptr<UnitFirmware> unit;

    void start(UnitConfig config = {}) {
        unit = std::make_unique<UnitFirmware>(config);
        unit->attach_host(&host);
        unit->power(true);
    }
    void TearDown() override {
        if (unit) unit->stop();
    }
    void send(const std::string& s, int baud = BOOT) {
        for (char c : s) unit->receive_from_host(static_cast<uint8_t>(c), baud);
    }
    void unlock() {
        ASSERT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
        send(std::string(handshake::UNLOCK_REPLY));
        ASSERT_TRUE(unit->wait_for_mode(UnitMode::BootloaderUnlocked, 5.0));
        ASSERT_TRUE(host.wait_for(std::string(handshake::UNLOCK_ANSWER)));
    }
    // One request, its reply payload (absent when none came within `wait`;
    // pass a short wait where no reply is expected).
    std::optional<Bytes> request(const Bytes& payload, double wait = 20.0) {
        host.clear();
        Bytes frame = encode_frame(payload);
        send(std::string(frame.begin(), frame.end()));
        double deadline = kavrin::now() + wait;
        while (kavrin::now() < deadline) {
            if (auto r = first_reply(host.text())) return r;
            kavrin::sleep(0.005);
        }
        return first_reply(host.text());
    }
    Bytes erase(uint32_t end, uint8_t blocks) {
        return {3, static_cast<uint8_t>(end), static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end >> 16), 0,
                blocks};
    }
    Bytes write(uint32_t address, uint8_t blocks, const Bytes& data) {
        Bytes b(6 + data.size());
        b[0] = 4;
        b[1] = static_cast<uint8_t>(address);
        b[2] = static_cast<uint8_t>(address >> 8);
        b[3] = static_cast<uint8_t>(address >> 16);
        b[5] = blocks;
        std::copy(data.begin(), data.end(), b.begin() + 6);
        return b;
    }
    Bytes read(uint8_t code, uint32_t address, uint16_t count) {
        return {code, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                static_cast<uint8_t>(address >> 16), 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    }
};

// Waits (unit clock) until `done` holds or `seconds` pass.
template <typename F>
bool eventually(F done, double seconds = 20.0) {
    for (double end = kavrin::now() + seconds; !done();) {
        if (kavrin::now() > end) return false;
        kavrin::sleep(0.005);
    }
    return true;
}

size_t count_of(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// ---- handshake -------------------------------------------------------------------------

// Strictly the bootloader announces once after the reset and once more for
// each character it hears (the nudge), never by itself; leniently every
// 50 ms. Either way it listens for 3 s, then starts the application.
TEST_F(SimFirmware, BootloaderAnnouncesForThreeSecondsThenStartsTheApplication) {
    for (bool repeating : {false, true}) {
        SCOPED_TRACE(repeating ? "repeating announcement" : "strict announcement");
        host.clear();
        const double powered = kavrin::now();
        start();
        Leniency leniency;
        leniency.repeating_announcement = repeating;
        unit->set_leniency(leniency);
        EXPECT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT), 1.0));
        EXPECT_EQ(host.last_rate(), BOOT);
        EXPECT_EQ(unit->mode(), UnitMode::Bootloader);
        kavrin::sleep(1.0);
        const size_t alone = count_of(host.text(), handshake::BOOTLOADER_ANNOUNCEMENT);
        send("x");
        kavrin::sleep(0.01);
        const size_t nudged = count_of(host.text(), handshake::BOOTLOADER_ANNOUNCEMENT);
        if (repeating) {
            EXPECT_GE(alone, 15u);
        } else {
            EXPECT_EQ(alone, 1u);
            EXPECT_EQ(nudged, 2u);
        }
        ASSERT_TRUE(unit->wait_for_mode(UnitMode::Application, 5.0));
        EXPECT_NEAR(kavrin::now() - powered - 0.068, 3.0, 0.06);  // power-up time, then 3 s
        EXPECT_TRUE(host.wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT)));
        EXPECT_EQ(host.last_rate(), 115200);
        EXPECT_EQ(unit->uart_rate(), 115200);
        unit->stop();
        unit.reset();
        kavrin::sleep(0.5);
    }
}

TEST_F(SimFirmware, WithoutAnApplicationTheBootloaderKeepsAnnouncing) {
    UnitConfig config;
    config.application_installed = false;
    config.hardware_id = 12;
    start(config);
    kavrin::sleep(4.0);
    EXPECT_EQ(unit->mode(), UnitMode::Bootloader);
    host.clear();
    EXPECT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
    EXPECT_EQ(config.app_baudrate(), 4800);
}

TEST_F(SimFirmware, UnlockReplyKeepsTheBootloaderWithoutTimeLimit) {
    start();
    unlock();
    kavrin::sleep(4.0);
    EXPECT_EQ(unit->mode(), UnitMode::BootloaderUnlocked);
    // Garbled rates and loose bytes between frames do no harm.
    send("xx~STAY", 4800);
    auto info = request({0});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (Bytes{0x00, 0x06, 0x02, 0x02, 47, 1, 0xC0, 0x61, 0x00, 0x00}));
}

TEST_F(SimFirmware, UnlockAtTheWrongRateIsNotHeard) {
    start();
    ASSERT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
    send(std::string(handshake::UNLOCK_REPLY), 115200);
    ASSERT_TRUE(unit->wait_for_mode(UnitMode::Application, 5.0));
    EXPECT_EQ(host.text().find(handshake::UNLOCK_ANSWER), std::string::npos);
}

TEST_F(SimFirmware, ApplicationAnswersTheNudgeAndRestartsOnTheRebootRequest) {
    UnitConfig config;
    config.hardware_id = 30;  // 4800 baud
    start(config);
    ASSERT_TRUE(unit->wait_for_mode(UnitMode::Application, 5.0));
    host.clear();
    send("x", 4800);
    ASSERT_TRUE(host.wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT) + "\r\n"));
    // The request sent at the bootloader's rate is garbled on the way.
    send(std::string(handshake::REBOOT_REQUEST), BOOT);
    kavrin::sleep(0.2);
    EXPECT_EQ(unit->mode(), UnitMode::Application);
    send(std::string(handshake::REBOOT_REQUEST), 4800);
    ASSERT_TRUE(unit->wait_for_mode(UnitMode::Bootloader, 5.0));
    EXPECT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
    EXPECT_EQ(unit->count_events("reboot request"), 1u);
}

TEST_F(SimFirmware, ApplicationWritesDebugLinesAndTakesTheLoggersKeys) {
    start();
    ASSERT_TRUE(unit->wait_for_mode(UnitMode::Application, 5.0));
    EXPECT_TRUE(host.wait_for("+CSQ: "));
    EXPECT_TRUE(host.wait_for("app: uptime="));

    send("^\"", 115200);
    EXPECT_TRUE(host.wait_for("app: echo on"));
    send("7", 115200);
    EXPECT_TRUE(host.wait_for("app: debug level 7"));
    send("^#^)", 115200);
    ASSERT_TRUE(host.wait_for("relay UART1<->UART2"));
    send("at+csq\r", 115200);
    EXPECT_TRUE(host.wait_for("+CSQ: 17,99\r\n\r\nOK\r\n"));
    send("^^^", 115200);
    EXPECT_TRUE(host.wait_for("app: relay off"));
    send(msg::LOGGER_REBOOT, 115200);
    EXPECT_TRUE(eventually([&] { return unit->count_events("soft restart") > 0; }));
    EXPECT_EQ(unit->count_events("soft restart"), 1u);
    EXPECT_EQ(unit->mode(), UnitMode::Application);
}

// ---- requests and flash rules -----------------------------------------------------------

TEST_F(SimFirmware, EraseAndWriteFollowTheFlashRules) {
    start();
    unlock();
    // The run's first erase piece: the block holding 0x25FF and 127 below.
    ASSERT_EQ(request(erase(0x0025FF, 128)), Bytes{3});
    auto flash = unit->flash();
    for (uint32_t a = 0x0600; a < 0x2600; ++a) ASSERT_EQ(flash[a], 0xFF) << a;
    EXPECT_NE(flash[0x2600], 0xFF);  // factory application above is untouched
    EXPECT_NE(flash[0x05FD], 0xFF);

    // A write ANDs into the cells: 0xF0 then 0x3C leaves 0x30.
    ASSERT_EQ(request(write(0x0600, 2, Bytes(128, 0xF0))), Bytes{4});
    ASSERT_EQ(request(write(0x0600, 1, Bytes(64, 0x3C))), Bytes{4});
    EXPECT_EQ(unit->read_flash(0x0600, 1), Bytes{0x30});
    EXPECT_EQ(unit->read_flash(0x0640, 1), Bytes{0xF0});
    EXPECT_EQ(request(read(1, 0x063F, 2)), (Bytes{0x30, 0xF0}));

    // Its own area is refused whole and stays as it was.
    FlatMemory before = unit->flash();
    const Bytes refused_erase{NAK, 3};
    const Bytes refused_write{NAK, 4};
    EXPECT_EQ(request(erase(0x000640, 3)), refused_erase);             // reaches 0x05C0
    EXPECT_EQ(request(write(0x05C0, 2, Bytes(128, 0))), refused_write);  // starts below
    EXPECT_EQ(request(write(0x0610, 1, Bytes(64, 0))), refused_write);   // misaligned
    EXPECT_EQ(request(write(0x0800, 2, Bytes(64, 0))), refused_write);   // data short
    EXPECT_EQ(unit->flash(), before);

    // Blocks beyond 64 KiB do not exist; the rest is erased.
    ASSERT_EQ(request(erase(0x010000, 2)), Bytes{3});
    EXPECT_EQ(unit->read_flash(0xFFC0, 64), Bytes(64, 0xFF));
    // Erase with zero blocks and write with zero blocks do nothing.
    EXPECT_EQ(request(erase(0x000100, 0)), Bytes{3});
    EXPECT_EQ(request(write(0x0600, 0, {})), Bytes{4});
    EXPECT_EQ(unit->flash(), [&] {
        FlatMemory f = before;
        std::fill(f.begin() + 0xFFC0, f.end(), 0xFF);
        return f;
    }());

    auto record = unit->requests();
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0].code, 3);
    EXPECT_EQ(record[0].address, 0x0025FFu);
    EXPECT_EQ(record[0].count, 128u);
    EXPECT_EQ(record[1].data_length, 128u);
    EXPECT_EQ(record[1].outcome, "served");
}

TEST_F(SimFirmware, ReadsClipAtTheEndAndBadFramesGetNoReply) {
    UnitConfig config;
    config.bootloader_version = 0x0301;
    start(config);
    unlock();
    // The bootloader image ends with its version bytes.
    EXPECT_EQ(request(read(1, 0x05FE, 2)), (Bytes{0x01, 0x03}));
    EXPECT_EQ(request(read(1, 0xFFFE, 16))->size(), 2u);
    EXPECT_EQ(request(read(5, 1020, 512))->size(), 4u);  // 1 KiB of EEPROM
    Bytes crc = *request(read(2, 0x0600, 64));
    Bytes range = unit->read_flash(0x0600, 64);
    uint16_t expected = crc16_xmodem(range.data(), range.size());
    EXPECT_EQ(crc, (Bytes{static_cast<uint8_t>(expected), static_cast<uint8_t>(expected >> 8)}));

    Bytes frame = encode_frame({0});
    frame[frame.size() - 2] ^= 0x01;  // CRC broken
    host.clear();
    send(std::string(frame.begin(), frame.end()));
    EXPECT_FALSE(request({9}, 0.5).has_value());          // unknown code
    EXPECT_FALSE(request({1, 0, 6, 0}, 0.5).has_value());  // too short
    EXPECT_TRUE(request({0}).has_value());          // still serving

    // Start: no reply, the application runs.
    EXPECT_FALSE(request({8}, 0.1).has_value());
    EXPECT_TRUE(unit->wait_for_mode(UnitMode::Application, 5.0));
}

// ---- faults ---------------------------------------------------------------------------------

TEST_F(SimFirmware, FaultsRefuseDropAndDelayTheChosenRequests) {
    start();
    unlock();
    unit->add_fault({RequestFault::Kind::Refuse, 4, /*skip=*/1, /*times=*/2});
    unit->add_fault({RequestFault::Kind::DropReply, 3, 0, 1});
    unit->add_fault({RequestFault::Kind::DelayReply, 0, 0, 1, /*delay=*/0.3});

    Bytes block(64, 0x00);
    EXPECT_EQ(request(write(0x0600, 1, block)), Bytes{4});
    EXPECT_EQ(request(write(0x0640, 1, block)), (Bytes{NAK, 4}));
    EXPECT_EQ(request(write(0x0640, 1, block)), (Bytes{NAK, 4}));
    EXPECT_EQ(request(write(0x0640, 1, block)), Bytes{4});
    EXPECT_FALSE(request(erase(0x0700, 1), 0.2).has_value());
    ASSERT_TRUE(eventually([&] { return unit->requests().size() == 5; }));
    EXPECT_EQ(unit->read_flash(0x0700, 1), Bytes{0xFF});  // done, only the reply lost
    EXPECT_FALSE(request({0}, 0.15).has_value());
    EXPECT_TRUE(host.wait_for("\x0F"));  // the delayed reply arrives

    std::vector<std::string> outcomes;
    for (const auto& r : unit->requests()) outcomes.push_back(r.outcome);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"served", "refused", "refused", "served", "dropped", "delayed"}));
}

TEST_F(SimFirmware, PowerLostDuringAnEraseLeavesItHalfDone) {
    start();
    unlock();
    std::atomic<bool> pulled{false};  // set on the firmware's thread
    unit->set_power_loss_handler([&] { pulled = true; });
    unit->add_fault({RequestFault::Kind::Unplug, 3, 0, 1, 0.0, /*blocks_done=*/4});
    EXPECT_FALSE(request(erase(0x0025FF, 128), 0.2).has_value());
    EXPECT_TRUE(eventually([&] { return pulled.load(); }));
    EXPECT_EQ(unit->mode(), UnitMode::Off);
    // Erased from the top down: 4 blocks gone, the rest as before.
    EXPECT_EQ(unit->read_flash(0x2500, 256), Bytes(256, 0xFF));
    EXPECT_NE(unit->read_flash(0x24C0, 64), Bytes(64, 0xFF));
    EXPECT_EQ(unit->requests().back().outcome, "unplugged");

    // Power again: the bootloader starts anew (the application's start
    // block still holds its vector, so it would start it after 3 s).
    unit->power(true);
    EXPECT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
}

TEST_F(SimFirmware, IgnoredUnlockAndHeldInReset) {
    start();
    unit->ignore_unlock(1);
    ASSERT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
    send(std::string(handshake::UNLOCK_REPLY));
    kavrin::sleep(0.1);
    EXPECT_EQ(unit->mode(), UnitMode::Bootloader);
    host.clear();
    send("x");  // the nudge brings the announcement back
    ASSERT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
    send(std::string(handshake::UNLOCK_REPLY));
    EXPECT_TRUE(unit->wait_for_mode(UnitMode::BootloaderUnlocked, 5.0));

    unit->hold_in_reset(true);
    ASSERT_TRUE(unit->wait_for_mode(UnitMode::HeldInReset, 5.0));
    host.clear();
    send("x~STAY");
    kavrin::sleep(0.5);
    EXPECT_EQ(host.text(), "");
    unit->hold_in_reset(false);
    EXPECT_TRUE(host.wait_for(std::string(handshake::BOOTLOADER_ANNOUNCEMENT)));
}

// ---- the whole virtual unit on the link ----------------------------------------------------

namespace {

class SimWholeUnit : public ::testing::Test {
protected:
    // Moderate: the entry's 0.2 s listening windows must hold on a busy machine.
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::NoKeys no_keys;
    std::unique_ptr<kavrin::ConsoleCapture> console = std::make_unique<kavrin::ConsoleCapture>();

    void SetUp() override { msg::set_key_source(&no_keys); }
    void TearDown() override {
        if (msg::comport()) msg::close();
        uninstall_from_link();
        msg::set_key_source(nullptr);
    }
};

}  // namespace

TEST_F(SimWholeUnit, EveryTransportReachesTheBootloader) {
    struct Case {
        const char* what;
        VirtualUnit::Connection connection;
        bool mac_variant;
    };
    const Case cases[] = {
        {"usbhid over the device layer", VirtualUnit::Connection::UsbBridge, false},
        {"usbhid_mac over hidapi", VirtualUnit::Connection::UsbBridge, true},
        {"rs232 over the FTDI adapter", VirtualUnit::Connection::FtdiAdapter, false},
    };
    for (const auto& c : cases) {
        VirtualUnit unit({}, c.connection);
        bool usb = c.connection == VirtualUnit::Connection::UsbBridge;
        if (usb) {
            install_usb_in_link(unit, c.mac_variant);
        } else {
            install_serial_in_link(unit);
        }
        unit.plug();
        msg::init(usb);
        EXPECT_TRUE(commands::connect_bootloader(1)) << c.what;
        EXPECT_EQ(unit.mode(), UnitMode::BootloaderUnlocked) << c.what;
        EXPECT_EQ(commands::cmd_read_flash(0x05FE, 0x0600), (Bytes{0x02, 0x02})) << c.what;
        msg::close();
        uninstall_from_link();
    }
}

TEST_F(SimWholeUnit, CableComesOutOnTheSecondWriteRequest) {
    VirtualUnit unit;
    install_usb_in_link(unit);
    unit.plug();
    msg::init(true);
    ASSERT_TRUE(commands::connect_bootloader(1));
    unit.unplug_on_request(4, /*nth=*/2, /*blocks_done=*/3);
    Bytes data(1024, 0x00);
    EXPECT_TRUE(commands::cmd_write_flash(0x0A00, data));
    EXPECT_FALSE(commands::cmd_write_flash(0x0600, data));
    // The cable is pulled on a timer thread, and the link notices it on its own.
    EXPECT_TRUE(eventually([&] { return !unit.plugged(); }));
    EXPECT_TRUE(eventually([] { return !msg::is_connected(); }));
    EXPECT_EQ(unit.mode(), UnitMode::Off);
    // Three of the second request's blocks were written before the power went.
    auto flash = unit.flash();
    EXPECT_EQ(flash[0x06BF], 0x00);
    EXPECT_NE(flash[0x06C0], 0x00);
    auto writes = unit.requests(4);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].outcome, "unplugged");
    EXPECT_EQ(writes[1].count, 16u);
    EXPECT_EQ(writes[1].data_length, 1024u);
}

// Flash rows take the longest time by default (the typical one leniently),
// and after an overrun the receiver stands still until the bootloader has
// served the request that kept it busy: a request that arrives while the
// reply to the erase is still going out is lost with the overrun's bytes.
TEST_F(SimFirmware, FlashTimesAndTheReceiverAfterAnOverrun) {
    struct Case {
        bool lenient;
        double row_time;
        bool later_request_served;
    };
    const Case cases[] = {{false, ERASE_TIME_PER_BLOCK, false}, {true, TYPICAL_ERASE_TIME_PER_BLOCK, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lenient ? "lenient" : "strict");
        start();
        Leniency leniency;
        leniency.typical_flash_times = leniency.receiver_continues_after_overrun = c.lenient;
        unit->set_leniency(leniency);
        unlock();
        host.clear();
        const uint8_t rows = 20;
        const Bytes erase_frame = encode_frame(erase(0x8000, rows));
        const double sent = kavrin::now();
        send(std::string(erase_frame.begin(), erase_frame.end()));
        ASSERT_TRUE(eventually([&] { return first_reply(host.text()).has_value(); }));
        const double busy_end = sent + rows * c.row_time;
        EXPECT_NEAR(kavrin::now(), busy_end, 0.0055);  // looked at every 5 ms
        // Three bytes while the flash is busy (the receiver holds two), then
        // a whole information request just as the erase's reply goes out.
        std::vector<LineByte> burst;
        for (int i = 0; i < 3; ++i) burst.push_back({'z', BOOT, sent + 0.001});
        const Bytes info = encode_frame({0});
        for (size_t i = 0; i < info.size(); ++i) burst.push_back({info[i], BOOT, busy_end + 1e-6 * double(i + 1)});
        host.clear();
        unit->receive_burst(burst);
        kavrin::sleep(0.05);
        EXPECT_EQ(first_reply(host.text()).has_value(), c.later_request_served) << host.text();
        EXPECT_GE(unit->bytes_lost(), c.lenient ? 1u : 1u + info.size());
        // The next request after the reply is heard either way.
        EXPECT_TRUE(request({0}).has_value());
        unit->stop();
        unit.reset();
    }
}
