// The virtual USB bridge seen through its two HID faces and its serial line.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sim/uart.h"
#include "sim/virtual_bridge.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"

namespace {

using kavrin::Bytes;
using kavrin::HidApi;
using kavrin::HidApiDevice;
using kavrin::sim::Direction;
using kavrin::sim::VirtualBridge;

constexpr uint16_t VID = 0x04D8, PID = 0x13A0;

// Records what reaches the unit; can talk back on its TX pin.
class RecordingUnit final : public kavrin::sim::UnitSide {
public:
    void receive_burst(const std::vector<kavrin::sim::LineByte>& bytes) override {
        std::lock_guard lock(mutex_);
        for (const auto& b : bytes) {
            bytes_.push_back(b.byte);
            bauds_.push_back(b.baud);
        }
    }
    void power(bool on) override { powered = on; }
    Bytes bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::vector<int> bauds() const {
        std::lock_guard lock(mutex_);
        return bauds_;
    }
    std::atomic<bool> powered{false};

private:
    mutable std::mutex mutex_;
    Bytes bytes_;
    std::vector<int> bauds_;
};

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() : guard_(clock_) {
        bridge_.attach_unit(&unit_);
        bridge_.plug();
        api_ = bridge_.hidapi();
        dev_ = api_->open(VID, PID);
    }
    ~BridgeTest() override {
        if (dev_) api_->close(dev_);
        bridge_.attach_unit(nullptr);
    }

    void send(const Bytes& payload) { ASSERT_EQ(api_->write(dev_, payload.data(), payload.size()), int(payload.size())); }
    // The next report to the host, or empty after the time-out.
    Bytes receive(int ms = 200) {
        uint8_t buffer[64];
        int n = api_->read_timeout(dev_, buffer, sizeof buffer, ms);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // All serial bytes the host receives in data reports until it goes quiet.
    Bytes receive_data(std::vector<int>* counts = nullptr) {
        Bytes data;
        for (Bytes r = receive(); !r.empty(); r = receive()) {
            EXPECT_LE(r[0], 63);
            EXPECT_GE(r[0], 1);
            if (counts) counts->push_back(r[0]);
            data.insert(data.end(), r.begin() + 1, r.begin() + 1 + r[0]);
        }
        return data;
    }
    void claim(VirtualBridge::Cookie cookie = {9, 8, 7, 6}) {
        send({0xF2, cookie[0], cookie[1], cookie[2], cookie[3]});
        Bytes echo = receive();
        ASSERT_EQ(Bytes(echo.begin(), echo.begin() + 5), (Bytes{0xF2, cookie[0], cookie[1], cookie[2], cookie[3]}));
    }
    void set_divisor(uint16_t divisor) { send({0xF0, uint8_t(divisor >> 8), uint8_t(divisor & 0xFF)}); }
    template <typename F>
    bool eventually(F done, double seconds = 10.0) {
        double end = kavrin::now() + seconds;
        while (!done()) {
            if (kavrin::now() > end) return false;
            kavrin::sleep(0.005);
        }
        return true;
    }
    // The unit's transmitter: every byte at once (a burst that has already
    // arrived), or at the line's pace, 63 bytes a burst.
    void unit_sends(const Bytes& bytes, int baud) { bridge_.send_burst(std::string(bytes.begin(), bytes.end()), baud); }
    void unit_sends_paced(const Bytes& bytes, int baud) {
        for (size_t at = 0; at < bytes.size(); at += 63) {
            size_t n = std::min<size_t>(63, bytes.size() - at);
            kavrin::sleep(n * 10.0 / baud);
            bridge_.send_burst(std::string(bytes.begin() + at, bytes.begin() + at + n), baud);
        }
    }

    kavrin::VirtualClock clock_;
    kavrin::ClockGuard guard_;
    VirtualBridge bridge_;
    RecordingUnit unit_;
    std::shared_ptr<HidApi> api_;
    HidApiDevice* dev_ = nullptr;
};

TEST_F(BridgeTest, EnumeratesOnlyWhilePluggedAndUnpluggingKillsOpenHandles) {
    ASSERT_NE(dev_, nullptr);
    EXPECT_TRUE(unit_.powered);
    auto layer = bridge_.hid_device_layer();
    EXPECT_TRUE(layer->find_devices(VID, PID + 1).empty());
    EXPECT_EQ(api_->open(VID + 1, PID), nullptr);
    auto found = layer->find_devices(VID, PID);
    ASSERT_EQ(found.size(), 1u);
    auto device = found[0];
    device->open();
    EXPECT_TRUE(device->is_plugged());
    EXPECT_EQ(device->output_report_count(), 1u);

    bridge_.unplug();
    EXPECT_FALSE(unit_.powered);
    EXPECT_FALSE(device->is_plugged());
    EXPECT_THROW(device->send_output_report(Bytes(65, 0)), kavrin::HidLayerError);
    uint8_t buffer[64];
    EXPECT_EQ(api_->read_timeout(dev_, buffer, 64, 100), -1);
    EXPECT_EQ(api_->write(dev_, buffer, 1), -1);
    EXPECT_FALSE(api_->error(dev_).empty());
    EXPECT_TRUE(layer->find_devices(VID, PID).empty());
    EXPECT_EQ(api_->open(VID, PID), nullptr);

    // Plugged in again: a new device; the old handles stay dead.
    bridge_.plug();
    EXPECT_TRUE(unit_.powered);
    EXPECT_FALSE(device->is_plugged());
    EXPECT_EQ(api_->read_timeout(dev_, buffer, 64, 10), -1);
    EXPECT_EQ(layer->find_devices(VID, PID).size(), 1u);
    device->close();
}

TEST_F(BridgeTest, AnswersVersionAndFollowsTheCookieRules) {
    bridge_.set_version(2, 7);
    send({0xF1});
    Bytes version{0xF1, 2, 7};
    version.resize(64, 0);
    EXPECT_EQ(receive(), version);

    // Each cookie report is answered with the cookie that now holds the bridge.
    const Bytes a{0xF2, 1, 1, 1, 1}, b{0xF2, 2, 2, 2, 2};
    struct Step {
        Bytes sent;
        Bytes answer;  // F2 and the holder
    };
    for (const Step& s : {Step{a, a}, Step{b, a}, Step{a, {0xF2, 0, 0, 0, 0}}, Step{b, b}, Step{b, {0xF2, 0, 0, 0, 0}}}) {
        send(s.sent);
        Bytes r = receive();
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 5), s.answer);
    }
    EXPECT_FALSE(bridge_.holder());

    // Another host program holding the bridge.
    EXPECT_TRUE(bridge_.hold_by_other_host({5, 5, 5, 5}));
    send(a);
    Bytes echo = receive();
    EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 5), (Bytes{0xF2, 5, 5, 5, 5}));
    EXPECT_EQ(bridge_.holder(), (VirtualBridge::Cookie{5, 5, 5, 5}));
    bridge_.free_other_host();
    EXPECT_FALSE(bridge_.holder());
    send(a);
    receive();
    EXPECT_FALSE(bridge_.hold_by_other_host({5, 5, 5, 5})) << "only a free bridge can be claimed";
    EXPECT_EQ(bridge_.holder(), (VirtualBridge::Cookie{1, 1, 1, 1}));

    // Unplugging frees it.
    bridge_.unplug();
    bridge_.plug();
    EXPECT_FALSE(bridge_.holder());
}

TEST_F(BridgeTest, DivisorSetsTheUartRate) {
    struct Case {
        uint16_t divisor;
        int baud;
    };
    EXPECT_EQ(bridge_.uart_baud(), VirtualBridge::POWER_ON_BAUD);
    for (const Case& c : {Case{2499, 4800}, Case{1250, 9600}, Case{104, 115200}, Case{48, 250000}, Case{1000, 11999},
                          Case{0, 11999} /* no rate: ignored */}) {
        set_divisor(c.divisor);
        EXPECT_EQ(bridge_.uart_baud(), c.baud) << c.divisor;
    }
}

TEST_F(BridgeTest, DataReachesTheUnitInOrderOnlyOnceClaimed) {
    send({3, 'n', 'o', '!'});
    kavrin::sleep(0.1);
    EXPECT_TRUE(unit_.bytes().empty()) << "writing is enabled by the claim";

    claim();
    set_divisor(2499);
    Bytes expected;
    for (int r = 0; r < 3; ++r) {
        Bytes report{62};
        for (int i = 0; i < 62; ++i) report.push_back(uint8_t(r * 62 + i));
        expected.insert(expected.end(), report.begin() + 1, report.end());
        send(report);
    }
    send({63, 'x'});    // beyond a data report's count: ignored
    send({0xF3, 'x'});  // unknown kind: ignored
    send({0});          // count 0: nothing to pass on
    ASSERT_TRUE(eventually([&] { return unit_.bytes().size() >= expected.size(); }));
    kavrin::sleep(0.05);
    EXPECT_EQ(unit_.bytes(), expected);
    for (int baud : unit_.bauds()) ASSERT_EQ(baud, 4800);

    // A rate change takes effect when it arrives, a millisecond after the
    // 62 bytes before it: all but the first leave at the new rate. The
    // lenient bridge lets the bytes sent before it go at their rate.
    for (bool lenient : {false, true}) {
        kavrin::sim::Leniency leniency;
        leniency.rate_change_in_order = lenient;
        bridge_.set_leniency(leniency);
        set_divisor(2499);
        size_t before = unit_.bytes().size();
        send({62});
        send({0xF0, 0x00, 0x30});  // 250000
        send({1, '!'});
        ASSERT_TRUE(eventually([&] { return unit_.bytes().size() == before + 63; }));
        auto bauds = unit_.bauds();
        auto old_rate = std::count(bauds.begin() + long(before), bauds.end(), 4800);
        EXPECT_EQ(old_rate, lenient ? 62 : 1) << (lenient ? "lenient" : "strict");
        EXPECT_EQ(bauds.back(), 250000);
        EXPECT_EQ(bridge_.uart_baud(), 250000);
    }
}

TEST_F(BridgeTest, UnitBytesBecomeDataReportsOnBothFaces) {
    set_divisor(104);  // 115200
    Bytes sent;
    for (int i = 0; i < 200; ++i) sent.push_back(uint8_t(i));
    unit_sends(sent, 115200);
    std::vector<int> counts;
    EXPECT_EQ(receive_data(&counts), sent);
    EXPECT_GE(counts.size(), 4u);

    // Through the device layer face: 65 values, report id 0 first.
    api_->close(dev_);
    dev_ = nullptr;
    auto device = bridge_.hid_device_layer()->find_devices(VID, PID).at(0);
    std::mutex m;
    Bytes got;
    device->open();
    device->set_raw_data_handler([&](const std::vector<uint8_t>& raw) {
        std::lock_guard lock(m);
        EXPECT_EQ(raw.size(), 65u);
        EXPECT_EQ(raw[0], 0);
        got.insert(got.end(), raw.begin() + 2, raw.begin() + 2 + raw[1]);
    });
    unit_sends(sent, 115200);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return got.size() >= sent.size();
    }));
    device->close();
    std::lock_guard lock(m);
    EXPECT_EQ(got, sent);
}

TEST_F(BridgeTest, BytesAtAnotherRateArriveGarbled) {
    set_divisor(104);  // bridge at 115200
    Bytes sent{'B', 'O', 'O', 'T', '!'};
    unit_sends(sent, 4800);
    EXPECT_NE(receive_data(), sent);

    claim();
    send({5, 'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(eventually([&] { return unit_.bytes().size() == 5; }));
    for (int baud : unit_.bauds()) EXPECT_EQ(baud, 115200) << "the unit learns the line's rate and samples itself";
}

TEST_F(BridgeTest, FullHostBoundBufferEndsInAnOverrunReport) {
    // The host does not read: the bridge keeps 4 KiB and reports what it lost.
    set_divisor(104);
    Bytes sent;
    for (size_t i = 0; i < VirtualBridge::HOST_BUFFER + 10; ++i) sent.push_back(uint8_t(i * 7));
    unit_sends(sent, 115200);
    EXPECT_EQ(bridge_.host_buffer_fill(), VirtualBridge::HOST_BUFFER);

    Bytes data, overrun;
    for (Bytes r = receive(); !r.empty(); r = receive()) {
        if (r[0] == 0xFF) {
            EXPECT_EQ(data.size(), VirtualBridge::HOST_BUFFER) << "the loss is reported after the bytes before it";
            overrun = r;
        } else {
            data.insert(data.end(), r.begin() + 1, r.begin() + 1 + r[0]);
        }
    }
    EXPECT_EQ(data, Bytes(sent.begin(), sent.begin() + VirtualBridge::HOST_BUFFER));
    ASSERT_EQ(overrun.size(), 64u);
    EXPECT_EQ(Bytes(overrun.begin() + 1, overrun.begin() + 11), Bytes(sent.end() - 10, sent.end()));
}

TEST_F(BridgeTest, ReadingHostTakesALongReplyWhole) {
    // While the host reads, USB drains the bridge faster than the line
    // fills it: a reply four times the buffer arrives whole.
    set_divisor(104);
    Bytes sent;
    for (size_t i = 0; i < 4 * VirtualBridge::HOST_BUFFER; ++i) sent.push_back(uint8_t(i * 13));
    Bytes data;
    std::atomic<bool> reading{false};
    bool overrun = false;
    kavrin::Thread host([&] {
        while (data.size() < sent.size()) {
            Bytes r = receive(2000);
            if (r.empty()) break;
            if (r[0] == 0xFF) {
                overrun = true;
            } else if (r[0] == 0xF1) {
                reading = true;
            } else {
                data.insert(data.end(), r.begin() + 1, r.begin() + 1 + r[0]);
            }
        }
    });
    send({0xF1});
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    unit_sends_paced(sent, 115200);
    host.join();
    EXPECT_FALSE(overrun);
    EXPECT_EQ(data, sent);
}

TEST_F(BridgeTest, UartCannotWaitForAReadingHostUnlessLenient) {
    // Bytes that come faster than USB takes them are lost even while the
    // host reads; the lenient bridge holds the unit's transmitter back.
    set_divisor(104);
    for (bool lenient : {false, true}) {
        kavrin::sim::Leniency leniency;
        leniency.transmitter_waits = lenient;
        bridge_.set_leniency(leniency);
        Bytes sent(2 * VirtualBridge::HOST_BUFFER, 0x42);
        Bytes data;
        bool overrun = false;
        kavrin::Thread host([&] {
            for (Bytes r = receive(500); !r.empty(); r = receive(500)) {
                if (r[0] == 0xFF) overrun = true;
                if (r[0] < 0xF0) data.insert(data.end(), r.begin() + 1, r.begin() + 1 + r[0]);
            }
        });
        kavrin::sleep(0.01);
        unit_sends(sent, 115200);
        host.join();
        EXPECT_EQ(overrun, !lenient);
        EXPECT_EQ(data.size() == sent.size(), lenient);
    }
}

TEST_F(BridgeTest, FaultHooks) {
    claim();
    set_divisor(104);

    // Corruption, one direction at a time.
    bridge_.corrupt_next(Direction::to_unit, 2);
    send({4, 1, 2, 3, 4});
    ASSERT_TRUE(eventually([&] { return unit_.bytes().size() == 4; }));
    Bytes got = unit_.bytes();
    EXPECT_NE(got[0], 1);
    EXPECT_NE(got[1], 2);
    EXPECT_EQ(Bytes(got.begin() + 2, got.end()), (Bytes{3, 4}));
    bridge_.corrupt_next(Direction::to_host, 1);
    unit_sends({10, 20}, 115200);
    got = receive_data();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0], 10);
    EXPECT_EQ(got[1], 20);

    // Dropped reports: the host's next one, the bridge's next one.
    bridge_.drop_next_report(Direction::to_unit);
    send({1, 99});
    send({1, 100});
    ASSERT_TRUE(eventually([&] { return unit_.bytes().size() == 5; }));
    EXPECT_EQ(unit_.bytes().back(), 100);
    bridge_.drop_next_report(Direction::to_host);
    send({0xF1});
    send({0xF1});
    EXPECT_EQ(receive()[0], 0xF1);
    EXPECT_TRUE(receive(50).empty());

    // Unplugging after some bytes to the host.
    bridge_.unplug_after(Direction::to_host, 5);
    unit_sends({1, 2, 3, 4, 5, 6, 7, 8}, 115200);
    EXPECT_EQ(receive_data(), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(bridge_.plugged());
}

TEST_F(BridgeTest, UnplugAfterBytesToTheUnit) {
    claim();
    bridge_.unplug_after(Direction::to_unit, 3);
    send({6, 1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(eventually([&] { return !bridge_.plugged(); }));
    kavrin::sleep(0.05);
    EXPECT_EQ(unit_.bytes(), (Bytes{1, 2, 3}));
    EXPECT_FALSE(unit_.powered);
}

TEST_F(BridgeTest, PacedBytesTakeTenBitsAndReportsAMillisecond) {
    claim();
    set_divisor(2499);  // 4800 baud: 62 bytes take 129 ms
    bridge_.set_paced(true);
    Bytes report{62};
    report.resize(63, 'p');
    double start = kavrin::now();
    send(report);
    ASSERT_TRUE(eventually([&] { return unit_.bytes().size() == 62; }));
    EXPECT_GE(kavrin::now() - start, 62 * 10.0 / 4800 * 0.95);

    start = kavrin::now();
    for (int i = 0; i < 20; ++i) send({0xF1});
    EXPECT_GE(kavrin::now() - start, 19 * 0.001 * 0.95);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(receive()[0], 0xF1);

    // With no unit on the line the UART still drains: writes never stall.
    bridge_.attach_unit(nullptr);
    for (int i = 0; i < 5; ++i) send(report);
    EXPECT_EQ(unit_.bytes().size(), 62u);
}

TEST_F(BridgeTest, DeviceFaceRefusesMalformedReports) {
    auto device = bridge_.hid_device_layer()->find_devices(VID, PID).at(0);
    EXPECT_THROW(device->send_output_report(Bytes(65, 0)), kavrin::HidLayerError) << "not open";
    device->open();
    EXPECT_THROW(device->send_output_report(Bytes(64, 0)), kavrin::HidTypeError);
    Bytes numbered(65, 0);
    numbered[0] = 3;
    EXPECT_THROW(device->send_output_report(numbered), kavrin::HidLayerError);
    uint8_t too_long[65] = {};
    EXPECT_EQ(api_->write(dev_, too_long, 65), -1);
    EXPECT_EQ(api_->write(dev_, too_long, 0), -1);
    device->close();
}

}  // namespace

// The host system takes every report of an open device and keeps the newest
// 32 for a reader that is late: the oldest go without a word (no overrun
// report: the bridge itself lost nothing). Leniently it keeps them all.
TEST_F(BridgeTest, HostSystemKeepsTheNewestReportsForALateReader) {
    set_divisor(104);
    for (bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "unbounded" : "32 reports");
        kavrin::sim::Leniency leniency;
        leniency.unbounded_hid_input_buffer = lenient;
        bridge_.set_leniency(leniency);
        const size_t reports = 50;
        Bytes sent;
        for (size_t i = 0; i < reports; ++i) sent.insert(sent.end(), 63, static_cast<uint8_t>(i));
        unit_sends_paced(sent, 115200);  // one report per burst; nobody reads meanwhile
        kavrin::sleep(0.1);
        std::vector<int> counts;
        const Bytes got = receive_data(&counts);
        const size_t kept = lenient ? reports : kavrin::sim::HID_INPUT_REPORTS;
        ASSERT_EQ(got.size(), kept * 63);
        EXPECT_EQ(got.front(), static_cast<uint8_t>(reports - kept));
        EXPECT_EQ(got.back(), static_cast<uint8_t>(reports - 1));
        EXPECT_EQ(bridge_.host_buffer_fill(), 0u);
    }
}
