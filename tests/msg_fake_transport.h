#pragma once
// A scripted transport for the link and frame tests: reads hand out the
// scripted arrivals in order (one arrival per read at most, cut to the asked
// length, the remainder kept), empty reads take their whole time-out on the
// project clock, and every call is recorded.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bootloader/link/msg.h"
#include "communication/transport.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

namespace msg_test {

struct Arrival {
    std::string text;
    double after = 0.0;  // clock seconds from the read that starts waiting for it
};

class FakeTransport final : public kavrin::Transport {
public:
    std::deque<Arrival> arrivals;
    std::vector<std::string> writes;
    std::vector<std::pair<size_t, double>> reads;  // (length, timeout)
    std::vector<int> baudrates;
    bool connected = true;
    int connect_calls = 0;
    int connect_failures = 0;  // connect answers false this many times
    int isconnected_calls = 0;
    int release_calls = 0;
    int close_calls = 0;
    std::function<void()> on_set_baudrate;

    void arrive(std::string text, double after = 0.0) { arrivals.push_back({std::move(text), after}); }

    bool connect(int, int) override {
        ++connect_calls;
        if (connect_failures > 0) {
            --connect_failures;
            return false;
        }
        return true;
    }
    bool isconnected() override {
        ++isconnected_calls;
        return connected;
    }
    bool get_version() override { return true; }
    void set_baudrate(int baudrate) override {
        if (on_set_baudrate) on_set_baudrate();
        baudrates.push_back(baudrate);
    }
    void set_baudrate_now(int baudrate) override { baudrates.push_back(baudrate); }
    void write(const std::string& data) override { writes.push_back(data); }
    std::string read(size_t length, double timeout) override {
        reads.emplace_back(length, timeout);
        if (arrivals.empty() || arrivals.front().after > timeout) {
            // The next arrival comes nearer by as long as the read really
            // took, so a busy machine does not hold it back.
            const double start = kavrin::now();
            kavrin::sleep(timeout);
            if (!arrivals.empty()) arrivals.front().after -= kavrin::now() - start;
            return {};
        }
        Arrival& next = arrivals.front();
        if (next.after > 0) kavrin::sleep(next.after);
        next.after = 0;
        std::string taken = next.text.substr(0, length);
        next.text.erase(0, taken.size());
        if (next.text.empty()) arrivals.pop_front();
        return taken;
    }
    void release() override { ++release_calls; }
    void close() override { ++close_calls; }

    size_t pending() const {
        size_t n = 0;
        for (const auto& a : arrivals) n += a.text.size();
        return n;
    }
};

// Makes a FakeTransport the link's comport through the USB factory and
// gives access to it; the factory is reset when the fixture goes.
class LinkWithFake {
public:
    explicit LinkWithFake(int connect_failures = 0) {
        msg::set_usb_factory([this, connect_failures] {
            auto made = std::make_unique<FakeTransport>();
            made->connect_failures = connect_failures;
            fake_ = made.get();
            return made;
        });
    }
    ~LinkWithFake() { msg::set_usb_factory(nullptr); }
    FakeTransport& fake() { return *fake_; }

private:
    FakeTransport* fake_ = nullptr;
};

// A link whose comport is a fresh FakeTransport, on the virtual clock.
class LinkFixture : public ::testing::Test {
protected:
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    LinkWithFake link;
    void SetUp() override {
        kavrin::ConsoleCapture quiet;
        msg::init(true);
    }
    FakeTransport& port() { return link.fake(); }
};

inline std::string text_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

}  // namespace msg_test
