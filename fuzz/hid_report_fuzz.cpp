// Fuzzes the input-report dispatch of both USB bridge transports, through
// the same doors the platform layers use: the HID device layer's raw-data
// handler (usbhid::Hid) and hidapi's timed read on the receive thread
// (usbhid_mac::Hid). Each transport is claimed once from a fake bridge; every
// input is then cut into reports and delivered to both. The serial data that
// comes out of read() must be exactly what the data reports carried.
//
// Input: a series of reports, each a length byte (0..255, the report's size)
// followed by that many bytes.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "communication/usbhid.h"
#include "communication/bridge_link.h"
#include "communication/usbhid_mac.h"
#include "util/clock.h"
#include "util/console.h"

namespace {

using kavrin::Bytes;
namespace hb = kavrin::hidbridge;

constexpr int VID = 0x04D8;
constexpr int PID = 0x13A0;

// The bridge's answer to a version or cookie request, as payload bytes.
std::optional<Bytes> bridge_answer(const uint8_t* payload, size_t size) {
    if (size >= 1 && payload[0] == hb::VERSION) return Bytes{hb::VERSION, 1, 3};
    if (size >= 5 && payload[0] == hb::COOKIE) return Bytes{hb::COOKIE, payload[1], payload[2], payload[3], payload[4]};
    return std::nullopt;
}

// ---- the HID device layer face -------------------------------------------
class FakeDevice final : public kavrin::HidDevice {
public:
    void open() override { opened_ = true; }
    void close() override { opened_ = false; }
    bool is_opened() const override { return opened_; }
    size_t output_report_count() const override { return 1; }
    void send_output_report(const std::vector<uint8_t>& report) override {
        if (report.size() < 2) return;
        if (auto answer = bridge_answer(report.data() + 1, report.size() - 1)) {
            std::vector<uint8_t> in(1 + hb::REPORT_SIZE, 0);
            std::copy(answer->begin(), answer->end(), in.begin() + 1);
            deliver(in);
        }
    }
    std::string product_name() const override { return "fake bridge"; }
    std::string vendor_name() const override { return "fuzz"; }
    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    bool is_plugged() const override { return true; }

    void deliver(const std::vector<uint8_t>& report) {
        std::function<void(const std::vector<uint8_t>&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(report);
    }

private:
    std::mutex mutex_;
    std::function<void(const std::vector<uint8_t>&)> handler_;
    bool opened_ = false;
};

class FakeLayer final : public kavrin::HidDeviceLayer {
public:
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::vector<std::shared_ptr<kavrin::HidDevice>> find_devices(int, int) override { return {device}; }
};

// ---- the hidapi face ------------------------------------------------------
class FakeApi final : public kavrin::HidApi {
public:
    int init() override { return 0; }
    int exit() override { return 0; }
    kavrin::HidApiDevice* open(uint16_t, uint16_t) override { return reinterpret_cast<kavrin::HidApiDevice*>(this); }
    int read_timeout(kavrin::HidApiDevice*, uint8_t* data, size_t length, int milliseconds) override {
        std::unique_lock lock(mutex_);
        // Entering the next read means the previous report was dispatched.
        consumed_ = taken_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !pending_.empty(); }))
            return 0;
        Bytes report = std::move(pending_.front());
        pending_.pop_front();
        ++taken_;
        size_t n = std::min(report.size(), length);
        if (n > 0) std::memcpy(data, report.data(), n);
        return static_cast<int>(n);
    }
    int write(kavrin::HidApiDevice*, const uint8_t* data, size_t length) override {
        if (auto answer = bridge_answer(data, length)) {
            answer->resize(hb::REPORT_SIZE, 0);
            queue(*answer);
        }
        return static_cast<int>(length);
    }
    void close(kavrin::HidApiDevice*) override {}
    std::string error(kavrin::HidApiDevice*) override { return "fake error"; }

    void queue(Bytes report) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(report));
        ++queued_;
        changed_.notify_all();
    }
    // Waits until the receive thread has dispatched every queued report.
    void wait_consumed() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return consumed_ == queued_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Bytes> pending_;
    size_t queued_ = 0, taken_ = 0, consumed_ = 0;
};

// What a report's data kind carries as serial data (kind 0..63: the count,
// capped by what the report holds).
std::string data_of(const Bytes& payload) {
    if (payload.empty() || payload[0] > 63) return {};
    size_t n = std::min<size_t>(payload[0], payload.size() - 1);
    return std::string(payload.begin() + 1, payload.begin() + 1 + static_cast<long>(n));
}

// Everything the transport has received, and nothing after it. The caller
// has waited for every report to be dispatched (the device layer hands them
// over in its own thread; the hidapi face reports when its reads have taken
// them all), so the reads do not wait: the outcome depends on the input
// alone, never on how long a read took on a busy machine.
void expect_received(kavrin::Transport& hid, const std::string& expected) {
    std::string got = hid.read(expected.size(), 0.0);
    if (got != expected) std::abort();
    if (!hid.read(1, 0.0).empty()) std::abort();
}

kavrin::ScaledClock fast_clock(100.0);
std::shared_ptr<FakeLayer> layer;
std::shared_ptr<FakeApi> api;
usbhid::Hid* hid_win = nullptr;
usbhid_mac::Hid* hid_mac = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavrin::set_console_sink([](std::string_view) {});
    kavrin::set_clock(&fast_clock);
    layer = std::make_shared<FakeLayer>();
    api = std::make_shared<FakeApi>();
    // Left to the end of the process: the receive threads run for its life.
    hid_win = new usbhid::Hid(layer);
    hid_mac = new usbhid_mac::Hid(api);
    if (!hid_win->connect(VID, PID) || !hid_mac->connect(VID, PID)) std::abort();
    api->wait_consumed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Bytes> reports;
    for (size_t at = 0; at < size;) {
        size_t n = std::min<size_t>(data[at], size - at - 1);
        reports.emplace_back(data + at + 1, data + at + 1 + n);
        at += 1 + n;
    }

    // The device layer hands over the report id first, then the payload.
    std::string expected_win;
    for (const auto& r : reports) {
        layer->device->deliver(r);
        if (r.size() >= 2) expected_win += data_of(Bytes(r.begin() + 1, r.end()));
    }
    expect_received(*hid_win, expected_win);

    // hidapi hands over the payload alone, at most one report's size; a
    // read shorter than a whole report is not a report.
    std::string expected_mac;
    for (const auto& r : reports) {
        api->queue(r);
        Bytes seen(r.begin(), r.begin() + static_cast<long>(std::min(r.size(), hb::REPORT_SIZE)));
        if (seen.size() >= 63) expected_mac += data_of(seen);
    }
    api->wait_consumed();
    expect_received(*hid_mac, expected_mac);
    return 0;
}
