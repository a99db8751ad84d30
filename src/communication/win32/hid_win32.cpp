#include "communication/win32/hid_win32.h"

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

#include "communication/win32/hid_win32_driver.h"
#include "util/win32.h"
#include "util/console.h"
#include "util/worker_context.h"

namespace kavrin {
namespace {

// Input reports the driver keeps for a late reader: about 1.3 s of the
// bridge's traffic at 250000 baud.
constexpr ULONG INPUT_REPORT_BUFFERS = 512;

// A handle for queries only: attributes and strings need no read or write
// access, so this works while another program has the device open.
HANDLE open_for_query(const std::wstring& path) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string device_string(HANDLE h, BOOLEAN(__stdcall* query)(HANDLE, PVOID, ULONG)) {
    wchar_t text[256] = {};
    if (!query(h, text, sizeof text - sizeof(wchar_t))) return {};
    return narrow(text);
}

// The system's HID class driver.
class SystemHidDriver final : public Win32HidDriver {
public:
    ReportLengths report_lengths(HANDLE device) override {
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!HidD_GetPreparsedData(device, &preparsed)) {
            throw HidLayerError("cannot read the device's reports: " + last_error_text());
        }
        HIDP_CAPS caps{};
        const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
        HidD_FreePreparsedData(preparsed);
        if (status != HIDP_STATUS_SUCCESS) throw HidLayerError("cannot read the device's capabilities");
        return {caps.InputReportByteLength, caps.OutputReportByteLength};
    }
    bool set_input_buffers(HANDLE device, unsigned long count) override {
        return HidD_SetNumInputBuffers(device, count);
    }
    bool answers(HANDLE device) override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        return HidD_GetAttributes(device, &attributes);
    }
    bool present(const std::wstring& path) override {
        WinHandle probe(open_for_query(path));
        return probe.valid();
    }
};

// What an open device and its reader thread share. The reader holds it by a
// shared pointer, so a reader left to end by itself (closed from within the
// handler) never outlives what it uses.
struct DeviceLink {
    mutable std::mutex mutex;
    WinHandle handle;
    WinHandle stop_event;
    size_t output_length = 0;
    size_t input_length = 0;
    std::thread reader;
    std::atomic<bool> failed{false};
    std::atomic<bool> close_on_exit{false};
    std::mutex handler_mutex;
    std::function<void(const std::vector<uint8_t>&)> handler;

    // Reads input reports until stopped or the device fails; each report
    // goes to the handler whole, report id first.
    static void read_loop(const std::shared_ptr<DeviceLink>& self) {
        // The handler prints (under its unit's console tag) from this
        // thread: it has worker state of its own, never main's.
        WorkerContext context;
        HANDLE device;
        HANDLE stop;
        size_t length;
        {
            std::lock_guard lock(self->mutex);
            device = self->handle.get();
            stop = self->stop_event.get();
            length = self->input_length;
        }
        WinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::vector<uint8_t> buffer(length);
        while (done.valid()) {
            std::fill(buffer.begin(), buffer.end(), 0);
            OVERLAPPED ov{};
            ov.hEvent = done.get();
            ResetEvent(done.get());
            DWORD got = 0;
            if (!ReadFile(device, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov) &&
                GetLastError() != ERROR_IO_PENDING) {
                self->failed = true;
                break;
            }
            HANDLE waits[2] = {done.get(), stop};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(device);
                GetOverlappedResult(device, &ov, &got, TRUE);
                break;
            }
            if (!GetOverlappedResult(device, &ov, &got, FALSE)) {
                self->failed = true;
                break;
            }
            if (got == 0) continue;
            std::vector<uint8_t> report(buffer.begin(), buffer.begin() + got);
            std::function<void(const std::vector<uint8_t>&)> handler;
            {
                std::lock_guard lock(self->handler_mutex);
                handler = self->handler;
            }
            if (handler) handler(report);
            if (self->close_on_exit) break;
        }
        if (self->close_on_exit) {
            // Closed: the device may be opened again.
            std::lock_guard lock(self->mutex);
            self->handle.reset();
            self->close_on_exit = false;
        }
    }
};

class Win32HidDevice final : public HidDevice {
public:
    Win32HidDevice(Win32HidListing listed, std::shared_ptr<Win32HidDriver> driver)
        : listed_(std::move(listed)), path_(narrow(listed_.path.c_str())), driver_(std::move(driver)) {}
    ~Win32HidDevice() override { close(); }

    void open() override {
        auto& link = *link_;
        std::lock_guard lock(link.mutex);
        if (link.close_on_exit) throw HidLayerError("the device is still closing");
        if (link.handle.valid()) return;
        WinHandle h(CreateFileW(listed_.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!h.valid()) throw HidLayerError("cannot open the device: " + last_error_text());
        const auto lengths = driver_->report_lengths(h.get());
        // The driver keeps 32 input reports by default, about 80 ms of the
        // bridge's traffic at 250000 baud, and drops the oldest without a word
        // when the reader is late: ask for more. A driver that refuses keeps
        // its own number; the link works on, with less slack.
        if (!driver_->set_input_buffers(h.get(), INPUT_REPORT_BUFFERS)) {
            line(format("HID: the driver keeps its own input buffer (%s)", last_error_text().c_str()));
        }
        link.output_length = lengths.output;
        link.input_length = lengths.input;
        link.stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!link.stop_event.valid()) throw HidLayerError("cannot make an event: " + last_error_text());
        link.failed = false;
        link.handle.reset(h.release());
        if (link.input_length > 0) link.reader = std::thread([self = link_] { DeviceLink::read_loop(self); });
    }

    void close() override {
        auto& link = *link_;
        std::thread reader;
        {
            std::lock_guard lock(link.mutex);
            if (!link.handle.valid() || link.close_on_exit) return;
            SetEvent(link.stop_event.get());
            if (link.reader.joinable() && link.reader.get_id() == std::this_thread::get_id()) {
                // Closed from within the handler: the loop ends on its
                // return and closes the handle; it holds the link itself.
                link.close_on_exit = true;
                link.reader.detach();
                return;
            }
            reader = std::move(link.reader);
        }
        if (reader.joinable()) reader.join();
        std::lock_guard lock(link.mutex);
        link.handle.reset();
    }

    bool is_opened() const override {
        std::lock_guard lock(link_->mutex);
        return link_->handle.valid() && !link_->close_on_exit;
    }

    // The bridge has one output report (report id 0); a device without any
    // reports output length 0.
    size_t output_report_count() const override {
        std::lock_guard lock(link_->mutex);
        return link_->output_length > 0 ? 1 : 0;
    }

    void send_output_report(const std::vector<uint8_t>& report) override {
        auto& link = *link_;
        std::lock_guard lock(link.mutex);
        if (!link.handle.valid() || link.close_on_exit) throw HidLayerError("device not open");
        if (report.size() != link.output_length) {
            throw HidTypeError("an output report has " + std::to_string(link.output_length) + " values");
        }
        WinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done.valid()) throw HidLayerError("cannot make an event: " + last_error_text());
        OVERLAPPED ov{};
        ov.hEvent = done.get();
        DWORD written = 0;
        if (!WriteFile(link.handle.get(), report.data(), static_cast<DWORD>(report.size()), nullptr, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) throw HidLayerError("write failed: " + last_error_text());
            if (WaitForSingleObject(done.get(), driver_->write_timeout_ms()) != WAIT_OBJECT_0) {
                CancelIo(link.handle.get());
                GetOverlappedResult(link.handle.get(), &ov, &written, TRUE);
                throw HidLayerError("write timed out");
            }
        }
        if (!GetOverlappedResult(link.handle.get(), &ov, &written, TRUE)) {
            throw HidLayerError("write failed: " + last_error_text());
        }
        if (written != report.size()) throw HidLayerError("write cut short");
    }

    std::string product_name() const override { return listed_.product; }
    std::string vendor_name() const override { return listed_.vendor; }
    // The device interface path names the bridge for --device and the
    // registry; the serial number names it in the record, as on Linux.
    std::string path() const override { return path_; }
    std::string serial_number() const override { return listed_.serial; }

    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        std::lock_guard lock(link_->handler_mutex);
        link_->handler = std::move(handler);
    }

    // Open: plugged while reads work and the device still answers.
    // Not open: plugged while its path can be opened.
    bool is_plugged() const override {
        {
            std::lock_guard lock(link_->mutex);
            if (link_->handle.valid()) return !link_->failed && driver_->answers(link_->handle.get());
        }
        return driver_->present(listed_.path);
    }

private:
    const Win32HidListing listed_;
    const std::string path_;
    const std::shared_ptr<Win32HidDriver> driver_;
    const std::shared_ptr<DeviceLink> link_ = std::make_shared<DeviceLink>();
};

// The device interface paths of every HID device present.
std::vector<std::wstring> hid_interface_paths() {
    std::vector<std::wstring> paths;
    GUID hid_guid;
    HidD_GetHidGuid(&hid_guid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid_guid, i, &interface_data); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<uint8_t> storage(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, needed, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

bool ids_in_range(int vendor_id, int product_id) {
    return vendor_id >= 0 && vendor_id <= 0xFFFF && product_id >= 0 && product_id <= 0xFFFF;
}

class Win32HidDeviceLayer final : public HidDeviceLayer {
public:
    Win32HidDeviceLayer(Win32HidLister list, std::shared_ptr<Win32HidDriver> driver)
        : list_(std::move(list)), driver_(std::move(driver)) {}

    std::vector<std::shared_ptr<HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<HidDevice>> devices;
        if (!ids_in_range(vendor_id, product_id)) return devices;
        for (auto& listed : list_(vendor_id, product_id)) {
            if (listed.vendor_id != vendor_id || listed.product_id != product_id || listed.path.empty()) continue;
            devices.push_back(std::make_shared<Win32HidDevice>(std::move(listed), driver_));
        }
        return devices;
    }

private:
    const Win32HidLister list_;
    const std::shared_ptr<Win32HidDriver> driver_;
};

}  // namespace

std::vector<Win32HidListing> win32_hid_listing(int vendor_id, int product_id) {
    std::vector<Win32HidListing> found;
    if (!ids_in_range(vendor_id, product_id)) return found;
    for (const auto& path : hid_interface_paths()) {
        WinHandle h(open_for_query(path));
        if (!h.valid()) continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(h.get(), &attributes)) continue;
        // Strings are asked of the devices that are wanted only.
        if (attributes.VendorID != vendor_id || attributes.ProductID != product_id) continue;
        found.push_back({path, attributes.VendorID, attributes.ProductID, device_string(h.get(), HidD_GetSerialNumberString),
                         device_string(h.get(), HidD_GetProductString),
                         device_string(h.get(), HidD_GetManufacturerString)});
    }
    return found;
}

std::shared_ptr<HidDevice> win32_hid_device(const std::wstring& path) {
    return std::make_shared<Win32HidDevice>(Win32HidListing{path, 0, 0, "", "", ""}, win32_hid_driver());
}

std::shared_ptr<Win32HidDriver> win32_hid_driver() {
    static auto driver = std::make_shared<SystemHidDriver>();
    return driver;
}

std::shared_ptr<HidDeviceLayer> win32_hid_device_layer() {
    static auto layer = std::make_shared<Win32HidDeviceLayer>(win32_hid_listing, win32_hid_driver());
    return layer;
}

std::shared_ptr<HidDeviceLayer> win32_hid_device_layer(Win32HidLister list) {
    return win32_hid_device_layer(std::move(list), win32_hid_driver());
}

std::shared_ptr<HidDeviceLayer> win32_hid_device_layer(Win32HidLister list, std::shared_ptr<Win32HidDriver> driver) {
    return std::make_shared<Win32HidDeviceLayer>(std::move(list), std::move(driver));
}

}  // namespace kavrin
