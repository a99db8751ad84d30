// The link to the unit: init with its endless retry, the waits and reads on
// comport, and the platform set-up.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <deque>

#include "util/console_keys.h"
#include "bootloader/link/msg.h"
#include "msg_fake_transport.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

using msg_test::FakeTransport;
using msg_test::LinkWithFake;

namespace {

struct ExitCalled {
    int status;
};

// Keys typed on the console, handed out one by one.
class ScriptedKeys final : public kavrin::KeySource {
public:
    explicit ScriptedKeys(std::string typed) : typed_(typed.begin(), typed.end()) {}
    bool kbhit() override { return !typed_.empty(); }
    int getch() override {
        int key = static_cast<unsigned char>(typed_.front());
        typed_.pop_front();
        return key;
    }
    size_t left() const { return typed_.size(); }

private:
    std::deque<char> typed_;
};

class Link : public msg_test::LinkFixture {};

}  // namespace

TEST(LinkBeforeInit, OperationsReportInsteadOfCrashing) {
    // A fresh process, so that comport is still absent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kavrin::ConsoleCapture console;
            msg::set_baudrate(4800);
            msg::write_raw("x");
            msg::flush_comport();
            bool ok = msg::read_raw(5, 0.01).empty() && !msg::is_connected() && !msg::wait_for("OK", 0.1) &&
                      !msg::send({0}).has_value();
            msg::release();
            msg::close();
            ok = ok && console.contains("Baudrate: 4800\n") &&
                 console.contains("send: no link to the unit, init was not called\n");
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LinkInit, RetriesUntilConnectedEveryTenthSecond) {
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard(vclock);
    LinkWithFake link(5);
    kavrin::NoKeys no_keys;
    msg::set_key_source(&no_keys);
    kavrin::ConsoleCapture console;
    double start = kavrin::now();
    msg::init(true);
    EXPECT_GE(kavrin::now() - start, 0.5);
    EXPECT_EQ(link.fake().connect_calls, 6);
    EXPECT_EQ(msg::comport(), &link.fake());
    EXPECT_EQ(console.text(), "Setting up USB device...\n");
    msg::set_key_source(nullptr);
}

TEST(LinkInit, QuitKeyEndsWithStatusOneOtherKeysIgnoredOnePerAttempt) {
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard(vclock);
    LinkWithFake link(1000);
    ScriptedKeys keys("ab\x1bq!");
    msg::set_key_source(&keys);
    msg::set_exit_handler([](int status) { throw ExitCalled{status}; });
    kavrin::ConsoleCapture console;
    try {
        msg::init(true);
        ADD_FAILURE() << "init returned without a bridge";
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(link.fake().connect_calls, 4);  // a, b, Esc, then q
    EXPECT_EQ(keys.left(), 1u);
    EXPECT_EQ(msg::comport(), &link.fake());  // made comport before the first attempt
    msg::set_exit_handler(nullptr);
    msg::set_key_source(nullptr);
}

TEST(LinkInit, SerialUsesTheSerialTransport) {
    FakeTransport* made = nullptr;
    msg::set_serial_factory([&made] {
        auto port = std::make_unique<FakeTransport>();
        made = port.get();
        return port;
    });
    kavrin::ConsoleCapture console;
    msg::init(false);
    EXPECT_EQ(msg::comport(), made);
    EXPECT_EQ(made->connect_calls, 0);
    msg::set_serial_factory(nullptr);
}

TEST_F(Link, SetBaudratePrintsBeforeTheTransportActs) {
    kavrin::ConsoleCapture console;
    std::string seen_by_transport;
    port().on_set_baudrate = [&] { seen_by_transport = console.text(); };
    msg::set_baudrate(250000);
    EXPECT_EQ(seen_by_transport, "Baudrate: 250000\n");
    EXPECT_EQ(port().baudrates, std::vector<int>{250000});
}

TEST_F(Link, PassThroughOperations) {
    port().arrive("hello");
    msg::write_raw("\x01\xFF");
    EXPECT_EQ(msg::read_raw(3, 0.5), "hel");
    EXPECT_EQ(port().reads.back(), std::make_pair(size_t{3}, 0.5));
    EXPECT_EQ(msg::read_raw(10), "lo");
    EXPECT_EQ(port().writes, std::vector<std::string>{"\x01\xFF"});
    EXPECT_TRUE(msg::is_connected());
    port().connected = false;
    EXPECT_FALSE(msg::is_connected());
    msg::release();
    msg::close();
    EXPECT_EQ(port().release_calls, 1);
    EXPECT_EQ(port().close_calls, 1);
}

TEST_F(Link, FlushDiscardsAtMost2048) {
    port().arrive(std::string(3000, 'z'));
    msg::flush_comport();
    ASSERT_EQ(port().reads.size(), 1u);
    EXPECT_EQ(port().reads[0], std::make_pair(size_t{2048}, 0.001));
    EXPECT_EQ(port().pending(), 952u);
}

TEST_F(Link, WaitForWithNoTimeLeftDoesNothing) {
    port().arrive("OK");
    for (double timeout : {0.0, -1.0}) {
        kavrin::ConsoleCapture console;
        EXPECT_FALSE(msg::wait_for("OK", timeout));
        EXPECT_EQ(console.text(), "");
    }
    EXPECT_TRUE(port().reads.empty());
    EXPECT_EQ(port().isconnected_calls, 0);
}

// The unit's bytes reach the console as the logger shows them: control and
// non-ASCII bytes as ".", so a unit can never drive the terminal.
TEST_F(Link, WaitForEchoesWhatComesBeforeThePattern) {
    port().arrive("xy\xE9OK+");
    kavrin::ConsoleCapture console;
    EXPECT_TRUE(msg::wait_for("OK", 5.0));
    EXPECT_EQ(console.text(), "xy.Owait_for:OK:\"K\"\nK");
    EXPECT_EQ(port().reads.back(), std::make_pair(size_t{1}, 0.05));
    EXPECT_EQ(port().pending(), 1u);  // what follows the pattern stays
}

TEST_F(Link, WaitForShowsControlAndNonAsciiBytesAsDots) {
    port().arrive(std::string("\xFF\xFF\x1B[2J\x07\0a", 9) + "b\x9B\x1B" + "ab\r\n");
    kavrin::ConsoleCapture console;
    EXPECT_FALSE(msg::wait_for("abc", 1.0));
    EXPECT_EQ(console.text(), "...[2J..await_for:abc:\"b.\"\nb..await_for:abc:\"b\r\"\nb\r\n");
}

TEST_F(Link, WaitForOneCharacterHasAnEmptyRest) {
    port().arrive(">", 0.3);
    kavrin::ConsoleCapture console;
    EXPECT_TRUE(msg::wait_for(">", 5.0));
    EXPECT_EQ(console.text(), ">wait_for:>:\"\"\n");
}

TEST_F(Link, WaitForConsumesAFailedRest) {
    struct Case {
        std::vector<msg_test::Arrival> arrivals;
        std::string line;
    };
    const Case cases[] = {
        // The pattern starts inside the consumed rest and is not found again.
        {{{"aabc"}}, "wait_for:abc:\"ab\""},
        // The rest comes later than 0.05 s: the start is consumed on its own.
        {{{"a"}, {"bc", 0.2}}, "wait_for:abc:\"\""},
    };
    for (const auto& c : cases) {
        port().arrivals.assign(c.arrivals.begin(), c.arrivals.end());
        kavrin::ConsoleCapture console;
        double start = kavrin::now();
        EXPECT_FALSE(msg::wait_for("abc", 1.0));
        EXPECT_GE(kavrin::now() - start, 1.0);
        EXPECT_NE(console.text().find(c.line + "\n"), std::string::npos) << console.text();
        EXPECT_EQ(port().pending(), 0u);
    }
}

TEST_F(Link, WaitForStopsWhenTheDeviceIsGone) {
    port().connected = false;
    kavrin::ConsoleCapture console;
    double start = kavrin::now();
    EXPECT_FALSE(msg::wait_for("OK", 100.0));
    EXPECT_LT(kavrin::now() - start, 1.0);
    EXPECT_EQ(console.text(), "wait_for: Device is no longer connected.\n");
    EXPECT_TRUE(port().reads.empty());
}

TEST_F(Link, WaitForEmptyPatternIsRefused) {
    kavrin::ConsoleCapture console;
    EXPECT_FALSE(msg::wait_for("", 1.0));
    EXPECT_EQ(console.text(), "wait_for: Error: empty pattern\n");
}

// A window program with no console at all (started from a desktop) says
// nothing of the keys nobody could press; with a console it warns as the
// console programs do.
TEST(LinkSetup, AWindowProgramWithoutAConsoleLeavesTheKeyWarningOut) {
    kavrin::ConsoleCapture console;
    msg::setup(msg::SetupFor::Window);
    kavrin::flush_console();
    const bool warned = console.text().find("WARN: ") != std::string::npos;
    EXPECT_EQ(warned, !kavrin::console_key_polling_available(0) && kavrin::console_attached()) << console.text();
    EXPECT_NE(console.text().find("Running on "), std::string::npos) << console.text();
}

TEST(LinkSetup, PlatformLineAndKeySourceChoice) {
    kavrin::ConsoleCapture console;
    msg::setup();
    EXPECT_FALSE(msg::is_macos());  // these tests run on Linux
#ifdef _WIN32
    EXPECT_NE(console.text().find("Running on Windows Windows "), std::string::npos) << console.text();
#else
    // The line names the system it runs on, as the system calls itself.
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_NE(console.text().find(std::string("Running on ") + name.sysname + " " + name.release + " "),
              std::string::npos)
        << console.text();
    EXPECT_EQ(console.text().find("Running on Windows"), std::string::npos) << console.text();
#endif
    bool warned = console.text().rfind("WARN: ", 0) == 0;
#ifndef _WIN32  // on Windows a console is told by its mode (windows_layers_test)
    EXPECT_EQ(warned, isatty(0) == 0);
#endif
    if (warned) {
        EXPECT_FALSE(msg::keys().kbhit());
    }
}
