// The Win32 HID device's own I/O (the overlapped read loop, the write with
// its time-out, closing, a device that goes away) against a device of the
// test's own: the server end of a message-mode named pipe, behind a driver
// that answers the HID class calls. Every read of the device's handle gets
// one whole message, as a HID device gives one whole input report, and
// every output report written is one message at the device end.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "communication/win32/hid_win32.h"
#include "communication/win32/hid_win32_driver.h"
#include "util/win32.h"

namespace {

using Report = std::vector<uint8_t>;

constexpr int VENDOR = 0x04D8;
constexpr int PRODUCT = 0x13A0;
constexpr size_t REPORT_LENGTH = 65;
// No wait below is a measure of speed: each only keeps a fault from
// hanging the suite.
constexpr DWORD HANG_GUARD_MS = 20000;

std::wstring unique_pipe_path() {
    static std::atomic<int> count{0};
    return L"\\\\.\\pipe\\kavrin-hid-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(count++);
}

Report numbered_report(int n) {
    Report report(REPORT_LENGTH);
    report[0] = 0;  // the report id
    for (size_t i = 1; i < report.size(); ++i) report[i] = static_cast<uint8_t>(n * 7 + i);
    return report;
}

// One overlapped read or write on the device end, begun at once and
// finished later.
class PipeIo {
public:
    PipeIo(HANDLE end, bool write, uint8_t* data, DWORD length)
        : end_(end), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        ov_.hEvent = event_.get();
        const BOOL started = write ? WriteFile(end_, data, length, nullptr, &ov_) : ReadFile(end_, data, length, nullptr, &ov_);
        pending_ = started || GetLastError() == ERROR_IO_PENDING;
    }
    PipeIo(const PipeIo&) = delete;
    PipeIo& operator=(const PipeIo&) = delete;
    ~PipeIo() {
        if (!pending_) return;
        DWORD done = 0;
        CancelIo(end_);
        GetOverlappedResult(end_, &ov_, &done, TRUE);
    }
    // The bytes moved; nullopt once the device's handle is gone.
    std::optional<DWORD> finish() {
        if (!pending_) return std::nullopt;
        if (WaitForSingleObject(event_.get(), HANG_GUARD_MS) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the device end's read or write hung";
            return std::nullopt;  // cancelled on the way out
        }
        pending_ = false;
        DWORD done = 0;
        if (!GetOverlappedResult(end_, &ov_, &done, FALSE)) return std::nullopt;
        return done;
    }

private:
    HANDLE end_;
    kavrin::WinHandle event_;
    OVERLAPPED ov_{};
    bool pending_ = false;
};

// A read of the device's next output report, begun at once.
class PendingReport {
public:
    explicit PendingReport(HANDLE end) : io_(end, false, report_.data(), static_cast<DWORD>(report_.size())) {}
    // The report; nullopt once the device's handle is gone.
    std::optional<Report> take() {
        const auto done = io_.finish();
        if (!done) return std::nullopt;
        return Report(report_.begin(), report_.begin() + *done);
    }

private:
    Report report_ = Report(4 * REPORT_LENGTH);
    PipeIo io_;
};

// The device end: one instance of a message-mode pipe, made before the
// device opens its path (a second instance of the same path serves a second
// opening).
class PipeDevice {
public:
    // `in_buffer`: how many bytes of output reports the pipe holds before a
    // write waits for the device end to read.
    explicit PipeDevice(std::wstring path, DWORD in_buffer = 64 * REPORT_LENGTH) : path_(std::move(path)) {
        end_.reset(CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                    256 * REPORT_LENGTH, in_buffer, 0, nullptr));
        EXPECT_TRUE(end_.valid()) << kavrin::last_error_text();
    }
    const std::wstring& path() const { return path_; }

    // One input report to the device; false once the device's handle is gone.
    bool send(const Report& report) {
        PipeIo io(end_.get(), true, const_cast<uint8_t*>(report.data()), static_cast<DWORD>(report.size()));
        return io.finish().has_value();
    }
    // The device's next output report, read from now on (a write that the
    // pipe cannot hold finds this read waiting).
    std::unique_ptr<PendingReport> begin_receive() { return std::make_unique<PendingReport>(end_.get()); }
    std::optional<Report> receive() { return begin_receive()->take(); }
    // Whether the device still holds its handle on this end.
    bool connected() const {
        DWORD available = 0;
        return PeekNamedPipe(end_.get(), nullptr, 0, nullptr, &available, nullptr) != 0;
    }
    // Unplugged: this end goes away.
    void unplug() { end_.reset(); }

private:
    std::wstring path_;
    kavrin::WinHandle end_;
};

// The HID class calls answered for a pipe: reports of 65 values, read one
// message at a time; the device answers while the pipe's other end is there.
class PipeDriver final : public kavrin::Win32HidDriver {
public:
    explicit PipeDriver(DWORD write_timeout_ms = 1000) : write_timeout_ms_(write_timeout_ms) {}
    ReportLengths report_lengths(HANDLE device) override {
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(device, &mode, nullptr, nullptr)) {
            throw kavrin::HidLayerError("not a pipe: " + kavrin::last_error_text());
        }
        return {REPORT_LENGTH, REPORT_LENGTH};
    }
    bool set_input_buffers(HANDLE, unsigned long) override { return true; }
    bool answers(HANDLE device) override {
        DWORD available = 0;
        return PeekNamedPipe(device, nullptr, 0, nullptr, &available, nullptr) != 0;
    }
    bool present(const std::wstring& path) override {
        return WaitNamedPipeW(path.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
    }
    DWORD write_timeout_ms() const override { return write_timeout_ms_; }

private:
    const DWORD write_timeout_ms_;
};

// The device the layer makes of a listing that holds the pipe's path.
std::shared_ptr<kavrin::HidDevice> device_at(const std::wstring& path, DWORD write_timeout_ms = 1000) {
    const kavrin::Win32HidListing listed{path, VENDOR, PRODUCT, "KV000001", "Bridge", "Maker"};
    auto layer = kavrin::win32_hid_device_layer([listed](int, int) { return std::vector{listed}; },
                                                std::make_shared<PipeDriver>(write_timeout_ms));
    auto found = layer->find_devices(VENDOR, PRODUCT);
    if (found.size() != 1) throw std::runtime_error("the layer did not list the pipe's device");
    return found.front();
}

// What the raw-data handler was given, in order.
class Received {
public:
    void add(const Report& report) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(report);
        }
        changed_.notify_all();
    }
    // The first `count` reports (fewer when they do not come).
    std::vector<Report> first(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(HANG_GUARD_MS), [&] { return reports_.size() >= count; });
        return {reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(std::min(count, reports_.size()))};
    }
private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// A device opened on a pipe of its own, its input reports collected.
struct OpenedOnPipe {
    explicit OpenedOnPipe(DWORD in_buffer = 64 * REPORT_LENGTH, DWORD write_timeout_ms = 1000)
        : end(unique_pipe_path(), in_buffer), device(device_at(end.path(), write_timeout_ms)) {
        device->set_raw_data_handler([this](const Report& report) { received.add(report); });
        device->open();
    }
    PipeDevice end;
    Received received;
    std::shared_ptr<kavrin::HidDevice> device;  // closed before `received` goes
};

// Until `ready` holds (false when it never does).
template <typename Pred>
bool eventually(Pred ready) {
    for (DWORD waited = 0; waited < HANG_GUARD_MS; waited += 5) {
        if (ready()) return true;
        Sleep(5);
    }
    return ready();
}

// Input reports in both directions at once: the device's reports reach the
// handler whole and in order, report id first, while output reports leave
// whole; an output report of another length is refused before it is sent.
TEST(Win32HidDevice, ReportsTravelWholeAndInOrderBothWays) {
    OpenedOnPipe opened;
    auto& [end, received, device] = opened;
    ASSERT_TRUE(device->is_opened());
    EXPECT_EQ(device->output_report_count(), 1u);
    EXPECT_TRUE(device->is_plugged());

    constexpr int INPUTS = 300, OUTPUTS = 40;
    std::thread device_sends([&] {
        for (int n = 0; n < INPUTS; ++n) ASSERT_TRUE(end.send(numbered_report(n)));
    });
    std::thread device_takes([&] {
        for (int n = 0; n < OUTPUTS; ++n) {
            const auto got = end.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, numbered_report(1000 + n)) << "output report " << n;
        }
    });
    for (int n = 0; n < OUTPUTS; ++n) {
        device->send_output_report(numbered_report(1000 + n));
        if (n % 10 != 0) continue;
        for (size_t wrong : {size_t{0}, REPORT_LENGTH - 1, REPORT_LENGTH + 1}) {
            EXPECT_THROW(device->send_output_report(Report(wrong, 0xEE)), kavrin::HidTypeError);
        }
    }
    device_sends.join();
    device_takes.join();

    const auto reports = received.first(INPUTS);
    ASSERT_EQ(reports.size(), static_cast<size_t>(INPUTS));
    for (int n = 0; n < INPUTS; ++n) EXPECT_EQ(reports[n], numbered_report(n)) << "input report " << n;
    device->close();
    EXPECT_FALSE(device->is_opened());
}

// A device that takes no output report: the write gives up after the
// time-out with "write timed out", and the link goes on both ways.
TEST(Win32HidDevice, WriteTimesOutWhenTheDeviceTakesNothing) {
    OpenedOnPipe opened(0, 50);
    auto& [end, received, device] = opened;

    try {
        device->send_output_report(numbered_report(1));
        FAIL() << "the write did not time out";
    } catch (const kavrin::HidLayerError& e) {
        EXPECT_STREQ(e.what(), "write timed out");
    }
    EXPECT_TRUE(device->is_opened());
    EXPECT_TRUE(device->is_plugged());

    ASSERT_TRUE(end.send(numbered_report(2)));
    EXPECT_EQ(received.first(1), std::vector<Report>{numbered_report(2)});
    auto taken = end.begin_receive();
    device->send_output_report(numbered_report(3));
    EXPECT_EQ(taken->take(), numbered_report(3));
    device->close();
}

// A handle set by one thread and waited for by another.
class Signal {
public:
    Signal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void set() { SetEvent(event_.get()); }
    bool wait() const { return WaitForSingleObject(event_.get(), HANG_GUARD_MS) == WAIT_OBJECT_0; }

private:
    kavrin::WinHandle event_;
};

// Closed from within its handler (on the reader's own thread): close()
// returns at once, the handle stays until the handler has returned and is
// closed then, also when the device object is gone by that time; the same
// object opens again afterwards and works.
TEST(Win32HidDevice, ClosedFromItsHandler) {
    const std::wstring path = unique_pipe_path();
    auto device = device_at(path);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PipeDevice end(path);
        Signal closed, release;
        std::atomic<int> calls{0};
        std::atomic<bool> opened_after_close{true};
        kavrin::HidDevice* raw = device.get();
        device->set_raw_data_handler([&, raw](const Report&) {
            if (calls++ > 0) return;
            raw->close();
            opened_after_close = raw->is_opened();
            closed.set();
            release.wait();
        });
        device->open();
        ASSERT_TRUE(end.send(numbered_report(round)));
        ASSERT_TRUE(closed.wait()) << "close() from the handler did not return";
        EXPECT_FALSE(opened_after_close);
        EXPECT_TRUE(end.connected()) << "the handle was closed while its handler ran";
        // The last round drops the device while its handler still runs.
        if (round == 1) device.reset();
        release.set();
        EXPECT_FALSE(end.receive()) << "the handle stayed open after the handler returned";
        EXPECT_EQ(calls, 1);
        if (round == 0) {
            // Opened again, on a fresh instance of the pipe.
            PipeDevice again(path);
            Received received;
            device->set_raw_data_handler([&](const Report& report) { received.add(report); });
            ASSERT_NO_THROW(device->open());
            EXPECT_TRUE(device->is_opened());
            ASSERT_TRUE(again.send(numbered_report(7)));
            EXPECT_EQ(received.first(1), std::vector<Report>{numbered_report(7)});
            device->close();
            EXPECT_FALSE(again.receive());
        }
    }
}

// Closed from another thread while the handler runs: close() waits for the
// handler to return and for the reader to end, and no report reaches the
// handler after it; the handle is closed when close() returns.
TEST(Win32HidDevice, ClosedFromAnotherThreadWaitsForTheReader) {
    PipeDevice end(unique_pipe_path());
    auto device = device_at(end.path());
    Signal entered, release;
    std::atomic<bool> in_handler{false};
    std::atomic<int> calls{0};
    device->set_raw_data_handler([&](const Report&) {
        in_handler = true;
        ++calls;
        entered.set();
        release.wait();
        in_handler = false;
    });
    device->open();
    ASSERT_TRUE(end.send(numbered_report(1)));
    ASSERT_TRUE(end.send(numbered_report(2)));
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> handler_ran_at_return{true};
    std::thread closer([&] {
        device->close();
        handler_ran_at_return = in_handler.load();
    });
    // The handler is let go a little after close() began (had it been let
    // go before, the check below would only be weaker).
    Sleep(100);
    release.set();
    closer.join();
    EXPECT_FALSE(handler_ran_at_return) << "close() returned while the handler ran";
    EXPECT_FALSE(device->is_opened());
    EXPECT_FALSE(end.connected());
    EXPECT_LE(calls, 2);
    const int after_close = calls;
    EXPECT_FALSE(end.send(numbered_report(3)));
    EXPECT_EQ(calls, after_close);
}

// The device end goes away: the reader stops and the device counts as
// unplugged; closing it afterwards is clean.
TEST(Win32HidDevice, UnpluggedDeviceEndsTheReader) {
    OpenedOnPipe opened;
    auto& [end, received, device] = opened;
    ASSERT_TRUE(end.send(numbered_report(1)));
    EXPECT_EQ(received.first(1), std::vector<Report>{numbered_report(1)});
    EXPECT_TRUE(device->is_plugged());
    end.unplug();
    EXPECT_TRUE(eventually([&] { return !device->is_plugged(); })) << "still plugged after the device went away";
    EXPECT_THROW(device->send_output_report(numbered_report(2)), kavrin::HidLayerError);
    device->close();
    EXPECT_FALSE(device->is_opened());
    EXPECT_FALSE(device->is_plugged());
}

}  // namespace
