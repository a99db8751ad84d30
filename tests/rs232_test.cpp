// The direct serial port over a fake serial-port layer, over the real
// libserialport layer (no FTDI adapter on a build machine) and over the
// virtual FTDI adapter with a small echoing unit behind it.
#include "communication/rs232.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include "communication/win32/serial_win32.h"
#else
#include "communication/serial_libserialport.h"
#endif
#include "sim/ftdi_adapter.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"

namespace {

using kavrin::Bytes;
using kavrin::SerialIoError;
using kavrin::SerialPortInfo;
using kavrin::SerialSettings;

// The port list and the chosen port's line are printed between two of these rules, so the expected
// console texts are built from it.
const std::string RULE(80, '*');

// ---- a scripted serial-port layer ------------------------------------------
struct FakeLog {
    // Holds the settings of each open() call, also of those that threw, because open() records
    // them before its checks.
    std::vector<SerialSettings> opened;
    std::vector<std::string> calls;  // "read 1 0.20", "write ...", "baud 250000", "close"
    // Bytes a test lines up for the port. FakePort::read takes them from the front, so they arrive
    // in the order they were put in.
    std::deque<uint8_t> incoming;
};

// The port shares its log with the layer that opened it, so a test can still see the calls after
// the port has gone into an Rs232. Nothing here waits or throws by itself.
class FakePort final : public kavrin::SerialPort {
public:
    explicit FakePort(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    Bytes read(size_t length, double timeout) override {
        // The timeout is kept as text with two decimals, so a test compares 0.2 as "0.20" and need
        // not compare doubles.
        log_->calls.push_back(kavrin::format("read %zu %.2f", length, timeout));
        Bytes out;
        // Stops at `length` or when the queue runs dry, whichever comes first. With three bytes
        // left, a read of 10 gives those three at once; the timeout is recorded but not waited
        // out.
        while (out.size() < length && !log_->incoming.empty()) {
            out.push_back(log_->incoming.front());
            log_->incoming.pop_front();
        }
        return out;
    }
    void write(const Bytes& data) override { log_->calls.push_back("write " + kavrin::sequence_form(data)); }
    void set_baudrate(int baudrate) override { log_->calls.push_back("baud " + std::to_string(baudrate)); }
    void close() override { log_->calls.push_back("close"); }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeLayer final : public kavrin::SerialPortLayer {
public:
    // An empty `open_error` lets open() succeed for a named port; any other text becomes the
    // message of the SerialIoError it throws.
    explicit FakeLayer(std::vector<SerialPortInfo> ports, std::string open_error = "")
        : ports_(std::move(ports)), open_error_(std::move(open_error)) {}
    std::vector<SerialPortInfo> list_ports() override { return ports_; }
    std::unique_ptr<kavrin::SerialPort> open(const SerialSettings& settings) override {
        log->opened.push_back(settings);
        // An empty name is refused before `open_error_` is looked at. The tests without an adapter
        // among the ports reach this line, since no port was chosen there.
        if (settings.name.empty()) throw SerialIoError("could not open port '': no port name given");
        if (!open_error_.empty()) throw SerialIoError(open_error_);
        // Ports opened from one layer write to the same log, so their calls would stand mixed in
        // one list.
        return std::make_unique<FakePort>(log);
    }
    // Public, so that a test can fill `incoming` and read back `opened` and `calls` through the
    // layer it still holds.
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();

private:
    std::vector<SerialPortInfo> ports_;
    std::string open_error_;
};

// The exit seam throws this so the constructor can be left in a test.
struct Exited {
    int status;
};

// Installs throwing exit and counting ENTER seams for one test.
class Seams {
public:
    Seams() {
        // The throw leaves Rs232's constructor in place of ending the process; construct() catches
        // it and returns the status.
        rs232::set_exit_handler([](int status) { throw Exited{status}; });
        // The lambda holds `this`, so the Seams object must neither move nor die while the reader
        // is installed. The destructor takes it out again.
        rs232::set_enter_reader([this] { ++enter_waits; });
    }
    ~Seams() {
        rs232::set_exit_handler(nullptr);
        rs232::set_enter_reader(nullptr);
    }
    // Stays 0 when the port opened. A failed open is expected to raise it by exactly one.
    int enter_waits = 0;
};

// Runs the constructor; the exit status when it ended the process.
std::optional<int> construct(std::shared_ptr<kavrin::SerialPortLayer> layer,
                             std::unique_ptr<rs232::Rs232>* made = nullptr) {
    // nullopt means the constructor finished, a number means it asked to exit with that status.
    // `made` is set on success alone; without it the new port is destroyed before the function
    // returns.
    try {
        auto port = std::make_unique<rs232::Rs232>(std::move(layer));
        if (made) *made = std::move(port);
        return std::nullopt;
    } catch (const Exited& e) {
        return e.status;
    }
}

// The full text shown after a failed open, with the port's name and the layer's message filled in.
// It ends at "quit." with no newline, and tests that compare the tail of the output rely on
// nothing being printed after it.
std::string dialogue(const std::string& name, const std::string& message) {
    return "I/O Error:  " + message + "\n\nCheck that '" + name + "' is the correct com port. If not,\n" +
           "change SERIALPORT at the start of this script.\n\nPress ENTER to quit.";
}

// A clock that only counts: sleeps advance its time at once and are recorded.
class CountingClock final : public kavrin::Clock {
public:
    double now() const override { return t_; }
    void sleep(double seconds) override {
        // Recorded before time moves on, so the vector lists the sleeps in call order with their
        // exact lengths.
        sleeps.push_back(seconds);
        t_ += seconds;
    }
    // No span of this clock takes real time, whatever its length.
    std::chrono::nanoseconds real_span(double) const override { return std::chrono::nanoseconds(0); }
    std::vector<double> sleeps;

private:
    double t_ = 0;
};

// ---- the port list and the choice of port ----------------------------------

TEST(Rs232Open, ListsSortedPortsAndOpensFirstAdapter) {
    kavrin::ConsoleCapture console;
    Seams seams;
    // The ports are given out of order on purpose. They are expected sorted as text, so COM12
    // comes before COM3 because '1' sorts before '3'. COM4 and COM3 both match as adapters, and
    // COM3 is chosen although COM4 was given first, so the choice follows the sorted list.
    auto layer = std::make_shared<FakeLayer>(std::vector<SerialPortInfo>{
        {"COM4", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001"},
        {"COM12", "Modem", "USB VID:PID=1234:0001"},
        {"COM3", "USB Serial Port", "USB VID:PID=0403:6001 SER=A1"},
        {"COM1", "Communications Port", "ACPI\\PNP0501"},
    });
    std::unique_ptr<rs232::Rs232> port;
    EXPECT_EQ(construct(layer, &port), std::nullopt);

    // The whole output is compared, so spacing counts. The port in use is shown without its
    // hardware id, the others with theirs in quotes. The fake layer defines nothing for a latency
    // timer, hence the last line.
    EXPECT_EQ(console.text(), RULE + "\nComports found on this computer:\n\n" +
                                  "             COM1  Communications Port 'ACPI\\PNP0501'\n"
                                  "             COM12 Modem 'USB VID:PID=1234:0001'\n"
                                  "---USING---> COM3  USB Serial Port\n"
                                  "             COM4  USB Serial Port 'FTDIBUS\\COMPORT&VID_0403&PID_6001'\n"
                                  "\nUsing port:  COM3\n" +
                                  RULE + "\nrs232: no latency timer found for COM3\n");
    ASSERT_EQ(layer->log->opened.size(), 1u);
    const SerialSettings& s = layer->log->opened[0];
    // The link starts at 4800 baud without flow control and with a default read timeout of one
    // second. Later tests see that default as "read 10 1.00".
    EXPECT_EQ(s.name, "COM3");
    EXPECT_EQ(s.baudrate, 4800);
    EXPECT_FALSE(s.rtscts || s.xonxoff || s.dsrdtr);
    EXPECT_DOUBLE_EQ(s.timeout, 1.0);
    EXPECT_EQ(port->port_name(), "COM3");
    EXPECT_EQ(seams.enter_waits, 0);
}

TEST(Rs232Open, HardwareIdMatching) {
    struct Case {
        const char* hwid;
        bool match;
    };
    // Two notations must match, VID_0403&PID_6001 and 0403:6001, also with other text around them.
    // The near misses differ in the product id or are in lower case with a trailing letter.
    const Case cases[] = {
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", true},
        {"USB VID:PID=0403:6001 SER=A9KV0232 LOCATION=1-1:1.0", true},
        {"0403:6001", true},
        {"FTDIBUS\\COMPORT&VID_0403&PID_6015", false},  // another FTDI chip
        {"USB VID:PID=0403:6010", false},
        {"ftdibus\\comport&vid_0403&pid_6001x", false},
        {"n/a", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rs232::is_ftdi_adapter(c.hwid), c.match) << c.hwid;
}

TEST(Rs232Open, FailureShowsDialogueWaitsForEnterAndExitsWithOne) {
    struct Case {
        const char* what;
        std::vector<SerialPortInfo> ports;
        std::string open_error;
        // Compared with the end of the console text, so a row may leave out what is printed before
        // the part it cares about.
        std::string expected_tail;
    };
    // In the first two rows no adapter is found, the chosen name stays empty and the fake layer
    // refuses it. In the third COM3 is chosen and the layer fails with the row's own message,
    // which must reach the dialogue unchanged.
    const Case cases[] = {
        {"no ports at all", {}, "",
         "Comports found on this computer:\n\n\nUsing port:  \n" + RULE + "\n" +
             dialogue("", "could not open port '': no port name given")},
        {"no adapter among the ports", {{"COM1", "Communications Port", "n/a"}}, "",
         "             COM1  Communications Port 'n/a'\n\nUsing port:  \n" + RULE + "\n" +
             dialogue("", "could not open port '': no port name given")},
        {"adapter busy", {{"COM3", "USB Serial Port", "USB VID:PID=0403:6001"}},
         "could not open port 'COM3': Device or resource busy",
         "\nUsing port:  COM3\n" + RULE + "\n" +
             dialogue("COM3", "could not open port 'COM3': Device or resource busy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kavrin::ConsoleCapture console;
        Seams seams;
        EXPECT_EQ(construct(std::make_shared<FakeLayer>(c.ports, c.open_error)), 1);
        EXPECT_EQ(seams.enter_waits, 1);
        std::string text = console.text();
        // Must stop the test here: with a shorter text the unsigned subtraction below would wrap
        // round and substr would throw.
        ASSERT_GE(text.size(), c.expected_tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - c.expected_tail.size()), c.expected_tail);
    }
}

#ifdef _WIN32
std::shared_ptr<kavrin::SerialPortLayer> real_serial_layer() { return kavrin::win32_serial_layer(); }
// Opens like a file and is at its end from the first read, which the death test uses as an empty
// standard input.
constexpr const char* NULL_DEVICE = "NUL";
#else
std::shared_ptr<kavrin::SerialPortLayer> real_serial_layer() { return kavrin::libserialport_layer(); }
constexpr const char* NULL_DEVICE = "/dev/null";
#endif

TEST(Rs232Open, RealSerialPortsWithoutAdapterEndInTheDialogue) {
    // With an adapter plugged in the constructor could open it, and the dialogue expected below
    // would not appear, so the test is skipped.
    for (const auto& p : real_serial_layer()->list_ports()) {
        if (rs232::is_ftdi_adapter(p.hwid)) GTEST_SKIP() << "an FTDI adapter is plugged in: " << p.name;
    }
    kavrin::ConsoleCapture console;
    Seams seams;
    EXPECT_EQ(construct(real_serial_layer()), 1);
    EXPECT_TRUE(console.contains("\nUsing port:  \n")) << console.text();
    EXPECT_TRUE(console.contains("I/O Error:  could not open port '': no port name given\n"));
    EXPECT_TRUE(console.contains("Press ENTER to quit."));
}

TEST(Rs232OpenDeathTest, ClosedOrEmptyStandardInputEndsTheWaitWithStatusOne) {
    // This style runs the test program anew for the child process and does not go on from a plain
    // fork, which matters once a process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default seams: a line read from standard input, then std::exit.
    EXPECT_EXIT(
        {
            ::close(0);
            rs232::Rs232 port(std::make_shared<FakeLayer>(std::vector<SerialPortInfo>{}));
        },
        ::testing::ExitedWithCode(1), "");
    // Here the descriptor is valid but gives end of file at once, unlike the closed one above. If
    // the null device cannot be opened, abort() ends the child by a signal or another status, so
    // that cannot pass for the expected exit with 1.
    EXPECT_EXIT(
        {
            if (!std::freopen(NULL_DEVICE, "r", stdin)) std::abort();
            rs232::Rs232 port(std::make_shared<FakeLayer>(std::vector<SerialPortInfo>{}));
        },
        ::testing::ExitedWithCode(1), "");
}

// ---- the operations over a scripted port -----------------------------------

struct OpenFake {
    // `layer` is declared before `port` and so is built first, which `port(layer)` needs. Opening
    // prints the port list, so tests capture the console before they make this object.
    OpenFake()
        : layer(std::make_shared<FakeLayer>(
              std::vector<SerialPortInfo>{{"COM3", "USB Serial Port", "USB VID:PID=0403:6001"}})),
          port(layer) {
        // Drops whatever the opening did to the port, so a test compares its own calls alone.
        layer->log->calls.clear();
    }
    std::shared_ptr<FakeLayer> layer;
    rs232::Rs232 port;
};

TEST(Rs232Ops, SetBaudratePausesOnTheClockAndSetBaudrateNowDoesNot) {
    kavrin::ConsoleCapture console;
    OpenFake f;
    CountingClock counting;
    // Installed after the port was opened, so a sleep made while opening cannot show up in
    // `counting.sleeps`. The clock is declared before the guard and outlives it.
    kavrin::ClockGuard guard(counting);

    f.port.set_baudrate_now(115200);
    EXPECT_TRUE(counting.sleeps.empty());
    f.port.set_baudrate(250000);
    // One sleep of 0.1 s belongs to set_baudrate; the set_baudrate_now call before it left the
    // list empty.
    EXPECT_EQ(counting.sleeps, std::vector<double>{0.1});
    // Only the computer's side changes: nothing is written to the unit.
    EXPECT_EQ(f.layer->log->calls, (std::vector<std::string>{"baud 115200", "baud 250000"}));
    EXPECT_TRUE(console.contains("rs232_baud:115200\nrs232_baud:250000\n")) << console.text();
}

TEST(Rs232Ops, ReadPassesItsTimeoutAndWriteSendsTheWholeTextAtOnce) {
    kavrin::ConsoleCapture console;
    OpenFake f;
    // Includes a zero byte and bytes above 0x7F, which a text-based path could cut short or
    // change.
    f.layer->log->incoming = {0x0F, 0xFF, 0x00, 0x80};
    // The expected strings are given with their length, because a literal alone would end at the
    // zero byte in the middle.
    EXPECT_EQ(f.port.read(1, 0.2), std::string("\x0F", 1));
    EXPECT_EQ(f.port.read(10), std::string("\xFF\x00\x80", 3));
    EXPECT_EQ(f.port.read(1, 0.2), "");
    f.port.write(std::string("\x0F\x00\xFE", 3));
    // The write of three bytes shows as one entry, so it reached the port in a single call. The
    // read without a timeout appears with 1.00, the default.
    EXPECT_EQ(f.layer->log->calls, (std::vector<std::string>{"read 1 0.20", "read 10 1.00", "read 1 0.20",
                                                             "write [15, 0, 254]"}));
}

TEST(Rs232Ops, VersionReleaseAndIsconnectedTouchNothing) {
    kavrin::ConsoleCapture console;
    OpenFake f;
    // Opening has already printed the port list; without this the check for an empty console at
    // the end would fail.
    console.clear();
    EXPECT_FALSE(f.port.get_version());
    f.port.release();
    EXPECT_TRUE(f.port.isconnected());
    // Refused even with the ids that the hardware id check accepts.
    EXPECT_FALSE(f.port.connect(0x0403, 0x6001));
    EXPECT_TRUE(f.layer->log->calls.empty());
    EXPECT_EQ(console.text(), "");
}

// ---- over the virtual FTDI adapter -------------------------------------------

// A unit that samples what it receives at its own rate and sends it back.
class EchoUnit final : public kavrin::sim::UnitSide {
public:
    EchoUnit(kavrin::sim::HostSide& host, int baud) : host_(host), baud_(baud) {}
    void receive_burst(const std::vector<kavrin::sim::LineByte>& bytes) override {
        // The lock is held across send_to_host, so that call must not come back into this unit on
        // the same thread: std::mutex cannot be locked twice.
        std::lock_guard lock(mutex_);
        for (const auto& b : bytes) {
            // Keeps the byte as the computer sent it, before sampling, so received() tells what
            // was sent and the echo tells what the unit made of it.
            received_.push_back(b.byte);
            // cross_rates may give no byte at all, and then nothing is echoed. A byte sent at 4800
            // to a unit at 250000 is sampled at the unit's rate, and the echo leaves at that rate
            // too.
            if (auto sampled = kavrin::sim::cross_rates(b.byte, b.baud, baud_)) host_.send_to_host(*sampled, baud_);
        }
    }
    void power(bool on) override {
        std::lock_guard lock(mutex_);
        powered_ = on;
    }
    Bytes received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool powered() const {
        std::lock_guard lock(mutex_);
        return powered_;
    }

private:
    kavrin::sim::HostSide& host_;
    int baud_;
    // Mutable, because the const getters lock it as well.
    mutable std::mutex mutex_;
    Bytes received_;
    bool powered_ = false;
};

struct OverAdapter {
    explicit OverAdapter(int unit_baud) : unit(adapter, unit_baud) {
        // Attached before the adapter is plugged in, so that the unit is there to be powered; a
        // test expects powered() right after construction.
        adapter.attach_unit(&unit);
        adapter.plug();
    }
    // `unit` is the last member and so is destroyed first. Detaching it here keeps the adapter
    // from holding a pointer to a unit that is gone.
    ~OverAdapter() { adapter.attach_unit(nullptr); }
    // The order of the members matters: the clock and its guard come before the adapter and the
    // unit, so these are built and destroyed while the virtual clock is in place.
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::ConsoleCapture console;
    kavrin::sim::FtdiAdapter adapter;
    EchoUnit unit;
};

// All 256 byte values, in order.
std::string every_byte() {
    std::string all;
    // The counter is an int, since an 8-bit one would wrap at 255 and the loop would not end.
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
    return all;
}

TEST(Rs232Adapter, RoundTripCarriesEveryByteValueInOrder) {
    OverAdapter a(4800);
    EXPECT_TRUE(a.unit.powered());
    rs232::Rs232 port(a.adapter.serial_layer());
    EXPECT_EQ(port.port_name(), "/dev/ttyUSB0");
    EXPECT_TRUE(a.console.contains("---USING---> /dev/ttyUSB0 FT232R USB UART\n"));

    port.write(every_byte());
    std::string echoed;
    // A read may return just part of the echo, so each turn asks for what is still missing. The
    // limit of 20 turns makes a lost byte fail the comparison below, where an open loop would
    // hang.
    for (int i = 0; i < 20 && echoed.size() < 256; ++i) echoed += port.read(256 - echoed.size(), 1.0);
    EXPECT_EQ(echoed, every_byte());
    // Checks the way out by itself, so a failure tells whether the bytes were lost going to the
    // unit or coming back.
    EXPECT_EQ(a.unit.received(), kavrin::to_bytes(every_byte()));
}

TEST(Rs232Adapter, RateMismatchGarblesUntilTheComputerSideMatches) {
    OverAdapter a(250000);
    rs232::Rs232 port(a.adapter.serial_layer());  // opens at 4800
    const std::string text = "BOOT ok\r\n";
    port.write(text);
    // The unit samples 4800-baud bytes at 250000: whatever comes back is not the text.
    std::string garbled = port.read(text.size(), 1.0);
    EXPECT_NE(garbled, text);

    port.set_baudrate(250000);
    EXPECT_EQ(a.adapter.baudrate(), 250000);
    // Takes garbled bytes left from the first write, which would otherwise stand in front of the
    // clean echo. The result is ignored, as there may be none.
    port.read(2048, 0.05);  // what may still be on the way
    port.write(text);
    std::string clean;
    for (int i = 0; i < 20 && clean.size() < text.size(); ++i) clean += port.read(text.size() - clean.size(), 1.0);
    EXPECT_EQ(clean, text);
}

TEST(Rs232Adapter, ReadOfOneReturnsTheByteWhenItArrivesAndEmptyAfterTheTimeout) {
    OverAdapter a(4800);
    rs232::Rs232 port(a.adapter.serial_layer());
    EXPECT_EQ(port.read(1, 0.2), "");

    // Both bytes come 0.02 s after the start, well within the 0.2 s of the waiting read, which
    // must return on the first and leave the second.
    kavrin::Thread late([&] {
        kavrin::sleep(0.02);
        a.adapter.send_to_host('K', 4800);
        a.adapter.send_to_host('V', 4800);
    });
    EXPECT_EQ(port.read(1, 0.2), "K");
    late.join();
    EXPECT_EQ(port.read(1, 0.2), "V");  // the rest stayed for the next read
}

TEST(Rs232Adapter, VersionReleaseAndIsconnectedNeitherSendNorReceive) {
    OverAdapter a(4800);
    rs232::Rs232 port(a.adapter.serial_layer());
    // A byte is left waiting before the calls, so one that read from the port would swallow it.
    // The last read must still find it.
    a.adapter.send_to_host('x', 4800);
    EXPECT_FALSE(port.get_version());
    port.release();
    EXPECT_TRUE(port.isconnected());
    EXPECT_FALSE(port.device_failed());
    port.set_baudrate_now(4800);
    kavrin::sleep(0.1);
    EXPECT_EQ(a.adapter.bytes_from_host(), 0u);
    EXPECT_TRUE(a.unit.received().empty());
    EXPECT_EQ(port.read(10, 0.1), "x");
}

TEST(Rs232Adapter, UnpluggedAdapterFailsQuietlyAndStaysConnected) {
    OverAdapter a(4800);
    rs232::Rs232 port(a.adapter.serial_layer());
    a.adapter.unplug();
    EXPECT_FALSE(a.unit.powered());
    // Removes the output of the opening, since the whole console text is compared below.
    a.console.clear();

    // Each call is made twice to show that a repeated failure is reported once. None of them
    // throws: a read gives an empty string and a write simply returns.
    EXPECT_EQ(port.read(1, 0.2), "");
    EXPECT_EQ(port.read(1, 0.2), "");
    port.write("abc");
    port.write("abc");
    EXPECT_TRUE(port.isconnected());
    // The port itself failed for good: a run must not wait out its tries on it.
    EXPECT_TRUE(port.device_failed());
    // One line per kind of failure, not one per call.
    EXPECT_EQ(a.console.text(),
              "rs232_read: I/O Error: read from '/dev/ttyUSB0': device disconnected\n"
              "rs232_write: I/O Error: write to '/dev/ttyUSB0': device disconnected\n");
    // A failed change of rate reports its own kind of error and must not print the new rate as if
    // it were set.
    port.set_baudrate_now(250000);
    EXPECT_TRUE(a.console.contains("rs232_baud: I/O Error: "));
    EXPECT_FALSE(a.console.contains("rs232_baud:250000"));
    // Closing twice is allowed, also on a device that is gone, and a read after it still returns
    // empty.
    port.close();
    port.close();
    EXPECT_EQ(port.read(1, 0.01), "");
}

TEST(FtdiAdapter, ListsItselfOnlyWhilePluggedAndOpensOnePortAtATime) {
    kavrin::sim::FtdiAdapter adapter;
    EXPECT_TRUE(adapter.list_ports().empty());
    SerialSettings s;
    s.name = "/dev/ttyUSB0";
    EXPECT_THROW(adapter.open(s), SerialIoError);

    adapter.plug();
    auto ports = adapter.list_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0].hwid.find("VID:PID=0403:6001"), std::string::npos);
    auto first = adapter.open(s);
    EXPECT_TRUE(adapter.port_open());
    // Written out with try because the message is checked as well as the type; ADD_FAILURE covers
    // the case where nothing is thrown.
    try {
        adapter.open(s);
        ADD_FAILURE() << "a second open succeeded";
    } catch (const SerialIoError& e) {
        EXPECT_STREQ(e.what(), "could not open port '/dev/ttyUSB0': Device or resource busy");
    }
    SerialSettings other = s;
    other.name = "/dev/ttyUSB1";
    EXPECT_THROW(adapter.open(other), SerialIoError);
    first->close();
    EXPECT_FALSE(adapter.port_open());
    // On this raw port a read after close throws, whereas Rs232 turns such errors into an empty
    // result.
    EXPECT_THROW(first->read(1, 0), SerialIoError);
    EXPECT_NO_THROW(adapter.open(s));  // free again after close
}

TEST(FtdiAdapter, PortAndLayerOutliveTheAdapterSafely) {
    std::shared_ptr<kavrin::SerialPortLayer> layer;
    std::unique_ptr<kavrin::SerialPort> port;
    {
        // The adapter is destroyed at the end of this block while the layer and the port are still
        // held outside it.
        kavrin::sim::FtdiAdapter adapter;
        adapter.plug();
        layer = adapter.serial_layer();
        SerialSettings s;
        s.name = "/dev/ttyUSB0";
        port = layer->open(s);
        port->write({1, 2, 3});
    }
    // With the adapter gone, reads and writes throw SerialIoError, the list is empty and close()
    // returns without an error.
    EXPECT_THROW(port->write({4}), SerialIoError);
    EXPECT_THROW(port->read(1, 0.01), SerialIoError);
    EXPECT_TRUE(layer->list_ports().empty());
    port->close();
}

}  // namespace

// The adapter's latency timer: bytes from the unit wait in the chip until a
// packet of 62 is full or the timer runs out; the port sets the timer to
// 1 ms when it opens and says so.
TEST(FtdiAdapter, LatencyTimerHoldsBytesUntilThePacketIsFullOrTheTimerRunsOut) {
    struct Case {
        const char* name;
        bool set_by_port;         // the port opened through Rs232 (sets 1 ms)
        size_t bytes;             // sent by the unit at once
        double first_byte_after;  // when the first byte can be read
    };
    // Five bytes do not fill a packet and wait for the timer, so they come after 16 ms or 1 ms.
    // With 62 the packet is full and the first byte can be read at once, whatever the timer says.
    const Case cases[] = {
        {"default 16 ms", false, 5, 0.016},
        {"set to 1 ms", true, 5, 0.001},
        {"full packet", false, 62, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverAdapter a(4800);
        std::unique_ptr<rs232::Rs232> rs;
        std::unique_ptr<kavrin::SerialPort> raw;
        if (c.set_by_port) {
            rs = std::make_unique<rs232::Rs232>(a.adapter.serial_layer());
            EXPECT_TRUE(a.console.contains("rs232: latency timer of /dev/ttyUSB0: 16 ms, set to 1 ms\n"))
                << a.console.text();
        } else {
            kavrin::SerialSettings settings;
            settings.name = "/dev/ttyUSB0";
            // Opened directly on the adapter, without Rs232 to change the timer, so the 16 ms
            // default still holds.
            raw = a.adapter.open(settings);
        }
        // Gives both kinds of port the same form, so the timing checks below are shared by all
        // rows.
        auto read = [&](size_t n, double timeout) {
            if (rs) return rs->read(n, timeout);
            const kavrin::Bytes got = raw->read(n, timeout);
            return std::string(got.begin(), got.end());
        };
        const double sent = kavrin::now();
        a.adapter.send_burst(std::string(c.bytes, 'u'), 4800);
        EXPECT_EQ(read(1, 0.1).size(), 1u);
        // Time is that of the virtual clock, so a tolerance of a nanosecond holds however busy the
        // machine is.
        EXPECT_NEAR(kavrin::now() - sent, c.first_byte_after, 1e-9);
        // Asks for one byte more than is left: of 5 sent one was read, so 4 must come back and no
        // extra byte.
        EXPECT_EQ(read(c.bytes, 0.1).size(), c.bytes - 1);
    }
}

#ifndef _WIN32
// The udev rule's file in sysfs: read, set where it can be written, never
// looked up for a name that is not an adapter's.
TEST(SysfsLatencyTimer, FoundSetOrSaidWhyNot) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files. A leftover of the same name is removed first.
    const fs::path root = fs::temp_directory_path() / ("kavrin-latency-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "ttyUSB3");
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the call below reads it.
    std::ofstream(root / "ttyUSB3" / "latency_timer") << "16\n";
    auto t = kavrin::sysfs_latency_timer("/dev/ttyUSB3", 1, root.string());
    EXPECT_EQ(t.before, 16);
    EXPECT_EQ(t.after, 1);
    EXPECT_EQ(t.problem, "");
    // Finding 1 as the earlier value proves that the first call changed the file and did not just
    // report it.
    t = kavrin::sysfs_latency_timer("/dev/ttyUSB3", 1, root.string());
    EXPECT_EQ(t.before, 1);
    EXPECT_EQ(t.after, 1);
    // A missing adapter, another kind of device, two names with path steps in them and an empty
    // name: none may yield a value.
    for (const char* name : {"/dev/ttyUSB9", "/dev/ttyACM0", "../ttyUSB3", "/dev/ttyUSB3/../../x", ""}) {
        t = kavrin::sysfs_latency_timer(name, 1, root.string());
        EXPECT_FALSE(t.before.has_value()) << name;
    }
    if (::geteuid() != 0) {  // root writes a read-only file anyway
        // Set back to 16 while the file can still be written; the next line takes that right away.
        std::ofstream(root / "ttyUSB3" / "latency_timer") << "16\n";
        fs::permissions(root / "ttyUSB3" / "latency_timer", fs::perms::owner_read);
        t = kavrin::sysfs_latency_timer("/dev/ttyUSB3", 1, root.string());
        EXPECT_EQ(t.before, 16);
        // When the write is refused the old value is reported as the current one and `problem`
        // says why; nothing is thrown.
        EXPECT_EQ(t.after, 16);
        EXPECT_NE(t.problem, "");
    }
    fs::remove_all(root);
}
#endif
