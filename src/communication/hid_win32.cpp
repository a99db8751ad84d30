/*
 * Lists HID interfaces through SetupAPI and drives an opened one with overlapped reads and writes.
 * The layer walks the present interface paths, checks the ids through a query-only handle and
 * makes a device object, not yet opened, for each match. Opening gets the report lengths and
 * starts a reader thread, which waits on its read and a stop event together and passes reports to
 * the handler; close signals that event and normally joins the reader before it lets the handle
 * go. One mutex guards the handle and another the handler, and the handler is called with neither
 * held.
 */
#include "communication/hid_win32.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
extern "C" {  // MinGW's HID headers leave the C linkage to the includer
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

#include <atomic>
#include <mutex>
#include <thread>

#include "communication/win32.h"

namespace kavrin {
namespace {

// How long one output report may take to leave before the write counts as
// failed (the bridge takes a report every millisecond or so).
constexpr DWORD WRITE_TIMEOUT_MS = 1000;

// A handle for queries only: attributes and strings need no read or write
// access, so this works while another program has the device open.
HANDLE open_for_query(const std::wstring& path) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The size passed is in bytes and leaves out the last wchar_t (512 - 2 = 510), so the zero-filled
// buffer stays terminated whatever the device returns. A failed query gives an empty string.
std::string device_string(HANDLE h, BOOLEAN(__stdcall* query)(HANDLE, PVOID, ULONG)) {
    wchar_t text[256] = {};
    if (!query(h, text, sizeof text - sizeof(wchar_t))) return {};
    return narrow(text);
}

class Win32HidDevice final : public HidDevice {
public:
    Win32HidDevice(std::wstring path, std::string product, std::string vendor)
        : path_(std::move(path)), product_(std::move(product)), vendor_(std::move(vendor)) {}
    ~Win32HidDevice() override { close(); }

    void open() override {
        std::lock_guard lock(mutex_);
        if (handle_.valid()) return;
        // Overlapped mode lets a write go out while a read is pending on the same handle, and lets
        // the reader watch its stop event during that read.
        WinHandle h(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!h.valid()) throw HidLayerError("cannot open the device: " + last_error_text());
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(h.get(), &preparsed)) {
            throw HidLayerError("cannot read the device's reports: " + last_error_text());
        }
        HIDP_CAPS caps{};
        const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
        // Freed before the status is looked at, so the failing path gives it back too.
        HidD_FreePreparsedData(preparsed);
        if (status != HIDP_STATUS_SUCCESS) throw HidLayerError("cannot read the device's capabilities");
        // Both lengths count the report id byte, so a 64-byte payload makes 65.
        output_length_ = caps.OutputReportByteLength;
        input_length_ = caps.InputReportByteLength;
        // Manual reset: once close has set it, it stays set, so the reader sees it even if it was
        // busy in the handler at that moment.
        stop_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop_event_.valid()) throw HidLayerError("cannot make an event: " + last_error_text());
        failed_ = false;
        // Stored only after the checks above, so an open that fails in one of them leaves the
        // device not open.
        handle_.reset(h.release());
        // The new thread first waits for mutex_, which is held here until open returns. A device
        // without input reports gets no reader.
        if (input_length_ > 0) reader_ = std::thread([this] { read_loop(); });
    }

    void close() override {
        std::thread reader;
        {
            std::lock_guard lock(mutex_);
            if (!handle_.valid()) return;
            SetEvent(stop_event_.get());
            // Moved out so that the join runs without mutex_: the reader takes it when it starts,
            // and a handler needs it for calls such as is_opened or send_output_report.
            reader = std::move(reader_);
        }
        if (reader.joinable()) {
            // A thread cannot join itself, so a close made by the handler leaves the handle to the
            // end of the read loop.
            if (reader.get_id() == std::this_thread::get_id()) {
                reader.detach();  // closed from within the handler: the loop ends on its return
                close_on_exit_ = true;
                return;
            }
            reader.join();
        }
        std::lock_guard lock(mutex_);
        handle_.reset();
    }

    bool is_opened() const override {
        std::lock_guard lock(mutex_);
        // After a close from within the handler the handle stays valid until the loop ends; the
        // flag makes the device count as closed before that.
        return handle_.valid() && !close_on_exit_;
    }

    // The bridge has one output report (report id 0); a device without any
    // reports output length 0.
    size_t output_report_count() const override {
        std::lock_guard lock(mutex_);
        return output_length_ > 0 ? 1 : 0;
    }

    void send_output_report(const std::vector<uint8_t>& report) override {
        // Held for the whole write, so writes go out one at a time and the handle cannot be
        // dropped under one.
        std::lock_guard lock(mutex_);
        if (!handle_.valid()) throw HidLayerError("device not open");
        if (report.size() != output_length_) {
            throw HidTypeError("an output report has " + std::to_string(output_length_) + " values");
        }
        WinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done.valid()) throw HidLayerError("cannot make an event: " + last_error_text());
        OVERLAPPED ov{};
        ov.hEvent = done.get();
        DWORD written = 0;
        if (!WriteFile(handle_.get(), report.data(), static_cast<DWORD>(report.size()), nullptr, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) throw HidLayerError("write failed: " + last_error_text());
            if (WaitForSingleObject(done.get(), WRITE_TIMEOUT_MS) != WAIT_OBJECT_0) {
                // CancelIo ends only the calling thread's requests, so the reader's pending read
                // goes on. The waiting call after it is needed because the system may use ov and
                // the report's bytes until the cancelled write has finished.
                CancelIo(handle_.get());
                GetOverlappedResult(handle_.get(), &ov, &written, TRUE);
                throw HidLayerError("write timed out");
            }
        }
        // Also reached when WriteFile finished at once; it then just fetches the byte count.
        if (!GetOverlappedResult(handle_.get(), &ov, &written, TRUE)) {
            throw HidLayerError("write failed: " + last_error_text());
        }
        if (written != report.size()) throw HidLayerError("write cut short");
    }

    std::string product_name() const override { return product_; }
    std::string vendor_name() const override { return vendor_; }

    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lock(handler_mutex_);
        handler_ = std::move(handler);
    }

    // Open: plugged while reads work and the device still answers.
    // Not open: plugged while its path can be opened.
    bool is_plugged() const override {
        std::lock_guard lock(mutex_);
        if (handle_.valid()) {
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            // A failed read counts as unplugged even if the attributes can still be queried.
            return !failed_ && HidD_GetAttributes(handle_.get(), &attributes);
        }
        WinHandle probe(open_for_query(path_));
        return probe.valid();
    }

private:
    // Reads input reports until stopped or the device fails; each report
    // goes to the handler whole, report id first.
    void read_loop() {
        HANDLE device;
        HANDLE stop;
        {
            // The raw handles are copied so that the loop can block in a read without holding
            // mutex_.
            std::lock_guard lock(mutex_);
            device = handle_.get();
            stop = stop_event_.get();
        }
        WinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::vector<uint8_t> buffer(input_length_);
        while (done.valid()) {
            std::fill(buffer.begin(), buffer.end(), 0);
            OVERLAPPED ov{};
            ov.hEvent = done.get();
            ResetEvent(done.get());
            DWORD got = 0;
            if (!ReadFile(device, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov) &&
                GetLastError() != ERROR_IO_PENDING) {
                failed_ = true;
                break;
            }
            HANDLE waits[2] = {done.get(), stop};
            // With both events set the lower index is reported, so a report that has already
            // arrived is delivered before the stop is acted on.
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(device);
                // Waits for the cancelled read to finish, since it may write to buffer and ov
                // until then and both end with this function.
                GetOverlappedResult(device, &ov, &got, TRUE);
                break;
            }
            if (!GetOverlappedResult(device, &ov, &got, FALSE)) {
                failed_ = true;
                break;
            }
            if (got == 0) continue;
            // Cut to the bytes received: 65 read from a 65-byte buffer go on whole, a shorter read
            // without the zero fill.
            std::vector<uint8_t> report(buffer.begin(), buffer.begin() + got);
            std::function<void(const std::vector<uint8_t>&)> handler;
            {
                std::lock_guard lock(handler_mutex_);
                // Copied so that the handler runs unlocked and may itself call
                // set_raw_data_handler.
                handler = handler_;
            }
            if (handler) handler(report);
            if (close_on_exit_) break;
        }
        if (close_on_exit_) {
            std::lock_guard lock(mutex_);
            handle_.reset();
        }
    }

    const std::wstring path_;
    const std::string product_, vendor_;
    mutable std::mutex mutex_;
    WinHandle handle_;
    WinHandle stop_event_;
    size_t output_length_ = 0;
    size_t input_length_ = 0;
    std::thread reader_;
    // Set by the reader without mutex_, hence atomic; the next open clears it.
    std::atomic<bool> failed_{false};
    std::atomic<bool> close_on_exit_{false};
    std::mutex handler_mutex_;
    std::function<void(const std::vector<uint8_t>&)> handler_;
};

// The device interface paths of every HID device present.
std::vector<std::wstring> hid_interface_paths() {
    std::vector<std::wstring> paths;
    GUID hid_guid;
    HidD_GetHidGuid(&hid_guid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // A failed listing looks the same to the caller as no device present.
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid_guid, i, &interface_data); ++i) {
        DWORD needed = 0;
        // The first call passes no buffer and only asks for the size, as paths differ in length;
        // the second call fills the buffer.
        SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<uint8_t> storage(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // This must be the size of the fixed structure, not of the whole buffer, or the call is
        // refused.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, needed, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

class Win32HidDeviceLayer final : public HidDeviceLayer {
public:
    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<HidDevice>> devices;
        // USB ids are 16 bits wide, so 0x10000 or -1 can match nothing and the listing is spared.
        if (vendor_id < 0 || vendor_id > 0xFFFF || product_id < 0 || product_id > 0xFFFF) return devices;
        for (const auto& path : hid_interface_paths()) {
            WinHandle h(open_for_query(path));
            // An interface that cannot be opened or queried is passed over, so one bad entry does
            // not hide the others.
            if (!h.valid()) continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            if (!HidD_GetAttributes(h.get(), &attributes)) continue;
            if (attributes.VendorID != vendor_id || attributes.ProductID != product_id) continue;
            // The names are read now, while the query handle is open, and kept in the object.
            devices.push_back(std::make_shared<Win32HidDevice>(path, device_string(h.get(), HidD_GetProductString),
                                                               device_string(h.get(), HidD_GetManufacturerString)));
        }
        return devices;
    }
};

}  // namespace

// No device is touched here: the names stay empty, and a wrong path shows only when open throws.
std::shared_ptr<HidDevice> win32_hid_device(const std::wstring& path) {
    return std::make_shared<Win32HidDevice>(path, "", "");
}

std::shared_ptr<HidDeviceLayer> win32_hid_device_layer() {
    // Made on the first call and shared by later ones; the language makes this initialisation
    // thread-safe.
    static auto layer = std::make_shared<Win32HidDeviceLayer>();
    return layer;
}

}  // namespace kavrin
