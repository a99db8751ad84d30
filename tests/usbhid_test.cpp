// Both USB bridge transports against the virtual bridge: the same behaviour
// tests run for the HID device layer variant and the hidapi variant.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "communication/hid_cookie.h"
#include "communication/usbhid.h"
#include "communication/bridge_link.h"
#include "communication/usbhid_mac.h"
#include "sim/uart.h"
#include "sim/virtual_bridge.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"

namespace {

using kavrin::Bytes;
using kavrin::sim::Direction;
using kavrin::sim::VirtualBridge;

constexpr int VID = 1240, PID = 5024;
const char* const BANNER = "\n\n\n ************** Sensor was disconnected **************\n\n\n\n";

// A unit that sends back every byte it samples, at its own rate.
class EchoUnit final : public kavrin::sim::UnitSide {
public:
    explicit EchoUnit(VirtualBridge& bridge, int baud = 115200) : bridge_(bridge), baud_(baud) {}
    void receive_burst(const std::vector<kavrin::sim::LineByte>& bytes) override {
        std::string echo;
        for (const auto& b : bytes) {
            if (auto sampled = kavrin::sim::cross_rates(b.byte, b.baud, baud_)) echo.push_back(static_cast<char>(*sampled));
        }
        if (!echo.empty()) bridge_.send_burst(echo, baud_);
    }
    void power(bool) override {}

private:
    VirtualBridge& bridge_;
    int baud_;
};

struct WindowsLayer {
    using Hid = usbhid::Hid;
    static constexpr bool mac = false;
    static std::unique_ptr<Hid> make(VirtualBridge& b) { return std::make_unique<Hid>(b.hid_device_layer()); }
};

struct Hidapi {
    using Hid = usbhid_mac::Hid;
    static constexpr bool mac = true;
    static std::unique_ptr<Hid> make(VirtualBridge& b) { return std::make_unique<Hid>(b.hidapi()); }
};

std::string cookie_text(const std::array<uint8_t, 4>& c) { return kavrin::hidbridge::cookie_form(c); }

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// A report payload as the bridge sends it: zero filled to 64 bytes.
Bytes report(Bytes payload) {
    payload.resize(64, 0);
    return payload;
}

template <typename Variant>
class HidTest : public ::testing::Test {
protected:
    HidTest() : guard_(clock_), unit_(bridge_) {
        bridge_.attach_unit(&unit_);
        bridge_.plug();
        hid_ = Variant::make(bridge_);
    }
    ~HidTest() override {
        hid_.reset();
        bridge_.attach_unit(nullptr);
    }

    // The payload as the bridge received it, whatever the variant's framing.
    static Bytes payload_of(const VirtualBridge::HostReport& r) {
        return Variant::mac ? r.raw : Bytes(r.raw.begin() + 1, r.raw.end());
    }
    std::vector<Bytes> payloads() const {
        std::vector<Bytes> out;
        for (const auto& r : bridge_.reports_from_host()) out.push_back(payload_of(r));
        return out;
    }
    // Waits (on the clock) until `done` holds or `seconds` pass.
    template <typename F>
    bool eventually(F done, double seconds = 10.0) {
        double end = kavrin::now() + seconds;
        while (!done()) {
            if (kavrin::now() > end) return false;
            kavrin::sleep(0.01);
        }
        return true;
    }
    void connect() {
        ASSERT_TRUE(hid_->connect(VID, PID));
        hid_->set_baudrate(115200);
    }

    // Moderate: the claim's 0.2 s wait for the cookie must hold on a busy machine.
    kavrin::VirtualClock clock_;
    kavrin::ClockGuard guard_;
    kavrin::ConsoleCapture console_;
    VirtualBridge bridge_;
    EchoUnit unit_;
    std::unique_ptr<typename Variant::Hid> hid_;
};

using Variants = ::testing::Types<WindowsLayer, Hidapi>;
class VariantNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return T::mac ? "usbhid_mac" : "usbhid";
    }
};
TYPED_TEST_SUITE(HidTest, Variants, VariantNames);

TYPED_TEST(HidTest, ConnectClaimsReleaseGivesBackAndGetVersionClaimsAgain) {
    auto& hid = *this->hid_;
    EXPECT_FALSE(hid.isconnected());
    ASSERT_TRUE(hid.connect(VID, PID));
    EXPECT_TRUE(hid.isconnected());
    EXPECT_EQ(hid.version(), (std::pair{1, 3}));
    EXPECT_EQ(this->bridge_.holder(), hid.cookie());
    EXPECT_EQ(hid.received_cookie(), hid.cookie());
    std::string text = this->console_.text();
    EXPECT_NE(text.find("USB/RS232 version: 1.3\n"), std::string::npos) << text;
    if (TypeParam::mac) {
        EXPECT_NE(text.find("Received cookie: " + cookie_text(hid.cookie()) + "\n"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("Found USB-UART bridge (Kavrin), outputReportSize = 64\n"), std::string::npos) << text;
    }
    EXPECT_EQ(count(text, "Waiting for cookie"), 0u);

    // The first reports: the version request, then the cookie.
    auto sent = this->payloads();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 0xF1);
    const auto c = hid.cookie();
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 5), (Bytes{0xF2, c[0], c[1], c[2], c[3]}));
    if (TypeParam::mac) {
        EXPECT_EQ(sent[0], Bytes{0xF1});
        EXPECT_EQ(sent[1].size(), 5u);
    } else {
        // Every report handed to the layer is 65 values: id 0, payload, zeros.
        for (const auto& r : this->bridge_.reports_from_host()) {
            ASSERT_EQ(r.raw.size(), 65u);
            EXPECT_EQ(r.raw[0], 0);
        }
        Bytes version_request(65, 0);
        version_request[1] = 0xF1;
        EXPECT_EQ(this->bridge_.reports_from_host()[0].raw, version_request);
    }

    this->console_.clear();
    hid.release();
    EXPECT_EQ(this->console_.text(), "usbhid: released the cookie.\n");
    EXPECT_EQ(hid.received_cookie(), (std::array<uint8_t, 4>{}));
    EXPECT_TRUE(this->eventually([&] { return !this->bridge_.holder(); }));
    hid.release();  // not held: nothing sent, nothing printed
    EXPECT_EQ(this->console_.text(), "usbhid: released the cookie.\n");

    EXPECT_TRUE(hid.get_version());
    EXPECT_EQ(this->bridge_.holder(), hid.cookie());

    this->console_.clear();
    hid.close();
    EXPECT_FALSE(hid.isconnected());
    EXPECT_EQ(this->console_.text(), std::string("usbhid: released the cookie.\n") + BANNER);
}

TYPED_TEST(HidTest, NoMatchingDeviceFailsAtOnceWithoutALine) {
    auto& hid = *this->hid_;
    EXPECT_FALSE(hid.connect(VID, PID + 1));
    this->bridge_.unplug();
    EXPECT_FALSE(hid.connect(VID, PID));
    EXPECT_FALSE(hid.isconnected());
    EXPECT_FALSE(hid.get_version());
    EXPECT_EQ(this->console_.text(), "");
    EXPECT_TRUE(this->bridge_.reports_from_host().empty());
}

TYPED_TEST(HidTest, BridgeHeldByAnotherHostIsNotClaimedAndTheSameObjectConnectsLater) {
    auto& hid = *this->hid_;
    ASSERT_TRUE(this->bridge_.hold_by_other_host({1, 2, 3, 4}));
    EXPECT_FALSE(hid.connect(VID, PID));
    std::string text = this->console_.text();
    EXPECT_NE(text.find("get_version: received other cookie: " + cookie_text(hid.cookie()) + "!=(1, 2, 3, 4)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(BANNER), std::string::npos) << "close after a failed claim ends the receive thread";
    EXPECT_EQ(count(text, "usbhid: released the cookie."), 0u);
    EXPECT_FALSE(hid.isconnected());
    EXPECT_EQ(this->bridge_.holder(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(hid.received_cookie(), (std::array<uint8_t, 4>{1, 2, 3, 4}));

    this->bridge_.free_other_host();
    EXPECT_TRUE(hid.connect(VID, PID));
    EXPECT_EQ(this->bridge_.holder(), hid.cookie());
}

TYPED_TEST(HidTest, NoAnswerAtAllGivesVersionZeroTenWaitsAndTheMismatchLine) {
    auto& hid = *this->hid_;
    for (int i = 0; i < 11; ++i) this->bridge_.drop_next_report(Direction::to_unit);
    EXPECT_FALSE(hid.connect(VID, PID));
    std::string text = this->console_.text();
    EXPECT_NE(text.find("USB/RS232 version: 0.0\n"), std::string::npos) << text;
    EXPECT_EQ(count(text, "Waiting for cookie\n"), 10u);
    EXPECT_NE(text.find("get_version: received other cookie: " + cookie_text(hid.cookie()) + "!=(0, 0, 0, 0)\n"),
              std::string::npos)
        << text;
    // One version request and ten cookie reports reached the layer.
    auto sent = this->payloads();
    ASSERT_EQ(sent.size(), 11u);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i][0], 0xF2);
}

TYPED_TEST(HidTest, SecondGetVersionWithoutReleaseEndsClaimed) {
    auto& hid = *this->hid_;
    ASSERT_TRUE(hid.connect(VID, PID));
    this->bridge_.clear_record();
    // The bridge takes the holder's own cookie as giving it back, answers
    // with four zeros, and the claim's next cookie report takes it again.
    EXPECT_TRUE(hid.get_version());
    EXPECT_EQ(this->bridge_.holder(), hid.cookie());
    auto sent = this->payloads();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0][0], 0xF1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Bytes& p) { return p[0] == 0xF1; }), 1);
}

TYPED_TEST(HidTest, WriteSplitsIntoReportsOf62AndTheUnitGetsEveryByteInOrder) {
    auto& hid = *this->hid_;
    this->connect();
    struct Case {
        size_t length;
        std::vector<uint8_t> counts;
    };
    for (const Case& c : {Case{0, {0}}, Case{1, {1}}, Case{62, {62}}, Case{63, {62, 1}}, Case{124, {62, 62}},
                          Case{125, {62, 62, 1}}}) {
        std::string data;
        for (size_t i = 0; i < c.length; ++i) data += static_cast<char>((i * 37 + c.length) & 0xFF);
        this->bridge_.clear_record();
        hid.write(data);
        auto sent = this->payloads();
        std::vector<uint8_t> counts;
        std::string carried;
        for (const auto& p : sent) {
            counts.push_back(p[0]);
            carried.append(p.begin() + 1, p.begin() + 1 + p[0]);
            if (TypeParam::mac) {
                EXPECT_EQ(p.size(), p[0] + 1u) << "no zero fill for hid_write";
            }
        }
        EXPECT_EQ(counts, c.counts) << c.length;
        EXPECT_EQ(carried, data);
        EXPECT_EQ(hid.read(c.length, c.length ? 5.0 : 0.0), data) << "echoed back by the unit";
        EXPECT_EQ(hid.read(10, 0.05), "");
    }
}

TYPED_TEST(HidTest, BaudRateDivisorsAndRefusedRates) {
    auto& hid = *this->hid_;
    ASSERT_TRUE(hid.connect(VID, PID));
    struct Case {
        int baud;
        Bytes payload;
    };
    for (const Case& c : {Case{4800, {0xF0, 0x09, 0xC3}}, Case{9600, {0xF0, 0x04, 0xE2}},
                          Case{115200, {0xF0, 0x00, 0x68}}, Case{250000, {0xF0, 0x00, 0x30}}}) {
        this->bridge_.clear_record();
        hid.set_baudrate(c.baud);
        auto sent = this->payloads();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 3), c.payload) << c.baud;
        EXPECT_EQ(this->bridge_.uart_baud(), c.baud);
    }
    if (TypeParam::mac) {
        EXPECT_TRUE(this->console_.contains("Baudrate: 4800 [240, 9, 195]\n"));
    }
    hid.set_baudrate_now(183);  // the lowest rate whose divisor fits 16 bits
    const Bytes low_divisor{0xF0, 0xFE, 0xC1};
    EXPECT_EQ(this->payloads().back(), TypeParam::mac ? low_divisor : report(low_divisor));

    for (int refused : {182, 0, -1, 24000000}) {
        this->bridge_.clear_record();
        this->console_.clear();
        hid.set_baudrate(refused);
        EXPECT_TRUE(this->bridge_.reports_from_host().empty()) << refused;
        EXPECT_TRUE(this->console_.contains(kavrin::format("set_baudrate: %d baud is outside", refused)))
            << this->console_.text();
    }
}

TYPED_TEST(HidTest, ReadHandsOutAtMostLengthAndKeepsTheRest) {
    auto& hid = *this->hid_;
    this->connect();
    // A 40-character chunk: one read takes 1, the next 39 are there at once.
    Bytes chunk{40};
    for (int i = 0; i < 40; ++i) chunk.push_back(static_cast<uint8_t>('A' + i % 26));
    this->bridge_.inject_report(report(chunk));
    EXPECT_EQ(hid.read(1, 5.0), "A");
    std::string rest;
    for (int i = 0; i < 39; ++i) rest += hid.read(1, 0.0);
    EXPECT_EQ(rest, std::string(chunk.begin() + 2, chunk.end()));
    EXPECT_EQ(hid.read(5, 0.0), "");

    // Nothing arrives: empty text after the whole time-out.
    double start = kavrin::now();
    EXPECT_EQ(hid.read(1, 0.5), "");
    EXPECT_GE(kavrin::now() - start, 0.45);

    // A count-0 report queues an empty chunk; the read takes it and goes on.
    this->bridge_.inject_report(report({0}));
    this->bridge_.inject_report(report({3, 'a', 'b', 'c'}));
    EXPECT_EQ(hid.read(3, 5.0), "abc");

    // More than asked for stays for the next read.
    this->bridge_.inject_report(report({11, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
    EXPECT_EQ(hid.read(5, 5.0), "hello");
    EXPECT_EQ(hid.read(100, 0.2), " world");
}

TYPED_TEST(HidTest, UnknownGarbledAndTruncatedReportsChangeNothing) {
    auto& hid = *this->hid_;
    this->connect();
    const auto cookie = hid.received_cookie();
    for (const Bytes& junk : {report({64, 1, 2, 3}), report({0xF3, 1, 2, 3}), report({0xFE}), Bytes{}, Bytes{0xF1},
                              Bytes{0xF1, 9}, Bytes{0xF2, 1, 2}, Bytes{63, 'x'}, Bytes{0xFF}}) {
        this->bridge_.inject_report(junk);
    }
    this->bridge_.inject_report(report({2, 'o', 'k'}));
    // The short reports never reach the hidapi variant's dispatch; the other
    // variant takes the one data byte that is present.
    const std::string expected = TypeParam::mac ? "ok" : "xok";
    EXPECT_EQ(hid.read(expected.size(), 5.0), expected);
    EXPECT_EQ(hid.read(100, 0.1), "");
    EXPECT_EQ(hid.version(), (std::pair{1, 3}));
    EXPECT_EQ(hid.received_cookie(), cookie);
}

TYPED_TEST(HidTest, OverrunReportPrintsItsBytesAndQueuesNothing) {
    auto& hid = *this->hid_;
    this->connect();
    this->console_.clear();
    EXPECT_EQ(hid.overruns(), 0u);
    // The lost bytes are the unit's: shown as every other unit byte is
    // (control bytes, an escape sequence's ESC among them, and the zero fill
    // as "."), so a unit can never drive the terminal through this line.
    this->bridge_.inject_overrun({'l', 'o', 's', 't', 0x1B, '[', '2', 'J', 0x07, 0xE9});
    EXPECT_TRUE(this->eventually([&] { return this->console_.contains("Buffer overrun!! lost"); }));
    EXPECT_NE(this->console_.text().find("Buffer overrun!! lost.[2J.." + std::string(53, '.') + "\n"), std::string::npos)
        << this->console_.text();
    EXPECT_EQ(this->console_.text().find('\x1B'), std::string::npos);
    EXPECT_EQ(hid.read(10, 0.1), "");
    // Counted, so that a reader learns its stream lost bytes.
    EXPECT_EQ(hid.overruns(), 1u);
}

// Whatever thread the layer hands its reports on, the lines they cause carry
// the console tag of the worker that connected, and so does the banner.
TYPED_TEST(HidTest, ReaderLinesCarryTheTagOfTheWorkerThatConnected) {
    auto& hid = *this->hid_;
    {
        kavrin::ConsoleTag tag("[u7] ");
        this->connect();
    }
    this->console_.clear();
    this->bridge_.inject_overrun({'l', 'o', 's', 't'});
    EXPECT_TRUE(this->eventually([&] { return this->console_.contains("Buffer overrun!! lost"); }));
    EXPECT_EQ(this->console_.text().rfind("[u7] Buffer overrun!! lost", 0), 0u) << this->console_.text();
    this->console_.clear();
    this->bridge_.unplug();
    EXPECT_TRUE(this->eventually([&] { return !hid.isconnected(); }));
    EXPECT_TRUE(this->console_.contains("[u7]  ************** Sensor was disconnected **************\n"))
        << this->console_.text();
}

TYPED_TEST(HidTest, OnlyWholeReportsReachTheHidapiVariant) {
    auto& hid = *this->hid_;
    this->connect();
    Bytes short62{5, 'a', 'b', 'c', 'd', 'e'};
    short62.resize(62, 0);
    Bytes whole63{5, 'v', 'w', 'x', 'y', 'z'};
    whole63.resize(63, 0);
    this->bridge_.inject_report(short62);
    this->bridge_.inject_report(whole63);
    const std::string expected = TypeParam::mac ? "vwxyz" : "abcdevwxyz";
    EXPECT_EQ(hid.read(expected.size(), 5.0), expected);
}

TYPED_TEST(HidTest, UnpluggingEndsTheReceiveSideButKeepsWhatArrived) {
    auto& hid = *this->hid_;
    this->connect();
    hid.write("abc");
    EXPECT_EQ(hid.read(1, 5.0), "a");
    // Once the bridge has handed "bc" on, unplugging cannot take it back.
    EXPECT_TRUE(this->eventually([&] { return this->bridge_.host_buffer_fill() == 0; }));

    // A read in progress when the cable goes: it returns what is left.
    std::string during;
    kavrin::Thread reader([&] { during = hid.read(5, 1.5); });
    kavrin::sleep(0.2);
    this->console_.clear();
    this->bridge_.unplug();
    reader.join();
    EXPECT_EQ(during, "bc");

    EXPECT_TRUE(this->eventually([&] { return !hid.isconnected(); }));
    EXPECT_TRUE(this->eventually([&] { return this->console_.contains(BANNER); }));
    EXPECT_EQ(hid.read(1, 0.1), "");
    this->bridge_.clear_record();
    hid.write("lost");  // dropped without a line
    hid.set_baudrate(4800);
    EXPECT_TRUE(this->bridge_.reports_from_host().empty());

    // The claim is given up locally though nothing can be sent.
    this->console_.clear();
    hid.release();
    EXPECT_EQ(this->console_.text(), "usbhid: released the cookie.\n");
    EXPECT_EQ(hid.received_cookie(), (std::array<uint8_t, 4>{}));
    hid.close();

    // Plugged in again: the same object connects.
    this->bridge_.plug();
    EXPECT_TRUE(hid.connect(VID, PID));
}

TYPED_TEST(HidTest, UnpluggedWhileWritingDoesNotHang) {
    auto& hid = *this->hid_;
    this->connect();
    this->bridge_.set_paced(true);
    this->bridge_.unplug_after(Direction::to_unit, 100);
    hid.write(std::string(2000, 'z'));  // the bridge goes away part way
    EXPECT_TRUE(this->eventually([&] { return !hid.isconnected(); }));
    hid.close();
}

TEST(BridgeCookie, IsDrawnOnceAndNeverAllZero) {
    EXPECT_FALSE(kavrin::is_zero(kavrin::hid_cookie()));
    EXPECT_EQ(&kavrin::hid_cookie(), &kavrin::hid_cookie());
    usbhid::Hid a(nullptr);
    usbhid_mac::Hid b(nullptr);
    EXPECT_EQ(a.cookie(), kavrin::hid_cookie());
    EXPECT_EQ(b.cookie(), kavrin::hid_cookie());

    // A source that first yields four zeros: the cookie is drawn again.
    std::vector<uint32_t> values{0, 256, 512, 0, 7, 0, 0, 300};
    size_t next = 0;
    auto cookie = kavrin::draw_cookie([&] { return values[next++]; });
    EXPECT_EQ(cookie, (kavrin::BridgeCookie{7, 0, 0, 44}));
    EXPECT_EQ(next, 8u);
}

// A clock on which every look at the time finds it a second later: a
// reading thread held up (a loaded machine, a fast test clock) past its
// time-out between any two steps.
class HeldUpClock final : public kavrin::Clock {
public:
    double now() const override { return seconds_ += 1.0; }
    void sleep(double) override {}
    std::chrono::nanoseconds real_span(double) const override { return std::chrono::nanoseconds(0); }

private:
    mutable double seconds_ = 0;
};

TEST(ReceiveBuffer, TakesWhatHasArrivedEvenWhenHeldUpPastTheTimeout) {
    HeldUpClock clock;
    kavrin::ClockGuard guard(clock);
    kavrin::hidbridge::ReceiveBuffer rx;
    for (const char* chunk : {"ab", "", "cd", "e"}) rx.put(chunk);
    EXPECT_EQ(rx.read(4, 0.5), "abcd");
    // A flush with a short time-out empties what is there.
    rx.put("fg");
    EXPECT_EQ(rx.read(2048, 0.001), "efg");
    EXPECT_EQ(rx.read(1, 0.0), "");
}

TEST(BridgeDivisor, FitsSixteenBitsFrom183BaudUp) {
    using kavrin::hidbridge::baud_divisor;
    struct Case {
        int baud;
        std::optional<uint16_t> divisor;
    };
    for (const Case& c : {Case{4800, 2499}, Case{9600, 1250}, Case{115200, 104}, Case{250000, 48},
                          Case{183, 65217}, Case{182, std::nullopt}, Case{23999999, 1},
                          Case{24000000, std::nullopt}, Case{0, std::nullopt}, Case{-1, std::nullopt}}) {
        EXPECT_EQ(baud_divisor(c.baud), c.divisor) << c.baud;
    }
}

}  // namespace

namespace {

// The real layers on hidapi: with no bridge attached (as in CI) both variants
// find nothing and say nothing.
TEST(RealHidLayers, NoBridgeAttachedMeansNoConnection) {
    kavrin::ConsoleCapture console;
    usbhid::Hid windows_layer;
    usbhid_mac::Hid hidapi;
    if (!usbhid::default_layer()->find_devices(1240, 5024).empty()) GTEST_SKIP() << "a real bridge is attached";
    EXPECT_FALSE(windows_layer.connect(1240, 5024));
    EXPECT_FALSE(hidapi.connect(1240, 5024));
    EXPECT_FALSE(windows_layer.isconnected());
    EXPECT_FALSE(hidapi.get_version());
    windows_layer.write("dropped");
    hidapi.close();
    EXPECT_EQ(console.text(), "");
}

}  // namespace

namespace {

// The virtual bridge's device as the system's layer shows it: with the path
// of its device node.
class NamedDevice final : public kavrin::HidDevice {
public:
    NamedDevice(std::shared_ptr<kavrin::HidDevice> inner, std::string path)
        : inner_(std::move(inner)), path_(std::move(path)) {}
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    bool is_opened() const override { return inner_->is_opened(); }
    size_t output_report_count() const override { return inner_->output_report_count(); }
    void send_output_report(const std::vector<uint8_t>& report) override { inner_->send_output_report(report); }
    std::string product_name() const override { return inner_->product_name(); }
    std::string vendor_name() const override { return inner_->vendor_name(); }
    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        inner_->set_raw_data_handler(std::move(handler));
    }
    bool is_plugged() const override { return inner_->is_plugged(); }
    std::string path() const override { return path_; }

private:
    std::shared_ptr<kavrin::HidDevice> inner_;
    std::string path_;
};

class NamedLayer final : public kavrin::HidDeviceLayer {
public:
    explicit NamedLayer(std::shared_ptr<kavrin::HidDeviceLayer> inner) : inner_(std::move(inner)) {}
    std::vector<std::shared_ptr<kavrin::HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<kavrin::HidDevice>> named;
        for (auto& d : inner_->find_devices(vendor_id, product_id))
            named.push_back(std::make_shared<NamedDevice>(d, "/dev/hidraw7"));
        return named;
    }

private:
    std::shared_ptr<kavrin::HidDeviceLayer> inner_;
};

}  // namespace

// With several units plugged in, the developer sees which bridge is used.
TEST(HidBridgePath, ConnectNamesTheBridgeItUses) {
    kavrin::VirtualClock clock;
    kavrin::ClockGuard guard(clock);
    kavrin::ConsoleCapture console;
    VirtualBridge bridge;
    EchoUnit unit(bridge);
    bridge.attach_unit(&unit);
    bridge.plug();
    {
        usbhid::Hid hid(std::make_shared<NamedLayer>(bridge.hid_device_layer()));
        ASSERT_TRUE(hid.connect(VID, PID));
        EXPECT_NE(console.text().find("Found USB-UART bridge (Kavrin), outputReportSize = 64\nUsing bridge: /dev/hidraw7\n"),
                  std::string::npos)
            << console.text();
        hid.close();
    }
    bridge.attach_unit(nullptr);
}
