#pragma once
// What the Win32 HID device asks of the HID class driver, apart from the
// plain file I/O it does itself (CreateFileW with FILE_FLAG_OVERLAPPED,
// ReadFile and WriteFile overlapped, the events, WaitForMultipleObjects,
// CancelIo, GetOverlappedResult). The real driver is the default; a test
// puts a device of its own (any handle that reads and writes whole reports)
// behind these calls.
#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kavrin {

class Win32HidDriver {
public:
    struct ReportLengths {
        size_t input = 0;   // report id included, 0 when the device has none
        size_t output = 0;  // likewise
    };

    virtual ~Win32HidDriver() = default;
    // The lengths of the device's reports (HidD_GetPreparsedData,
    // HidP_GetCaps); throws HidLayerError when they cannot be read.
    virtual ReportLengths report_lengths(HANDLE device) = 0;
    // Asks the driver to keep `count` input reports for a late reader
    // (HidD_SetNumInputBuffers); false when it keeps its own number.
    virtual bool set_input_buffers(HANDLE device, unsigned long count) = 0;
    // Whether the opened device still answers (HidD_GetAttributes).
    virtual bool answers(HANDLE device) = 0;
    // Whether a device not opened is there (its path opens for a query).
    virtual bool present(const std::wstring& path) = 0;
    // How long one output report may take to leave before the write counts
    // as failed (the bridge takes a report every millisecond or so).
    virtual DWORD write_timeout_ms() const { return 1000; }
};

// The HID class driver of the system.
std::shared_ptr<Win32HidDriver> win32_hid_driver();

}  // namespace kavrin
