/*
 * Lists the serial ports of a Windows machine and opens them as blocking port objects. Enumeration
 * goes through SetupAPI: the port name comes from each device's registry key, and the hardware id
 * text is built from its instance id. Opening creates the handle, gives it to a port object and
 * only then configures the line, so a configuration error closes the handle again. Windows keeps
 * one set of time-outs per handle for both directions, so reads and writes each set them before
 * their I/O and share the last write time-out through a field. Failures surface as SerialIoError,
 * except in listing, which skips what it cannot read.
 */
#include "communication/win32/serial_win32.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <devguid.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "util/win32.h"
#include "util/clock.h"
#include "util/console.h"

namespace kavrin {
namespace {

// Windows waits in whole real milliseconds: a positive time-out never
// rounds down to 0 (which would mean "only what is there").
DWORD real_milliseconds(double clock_seconds) {
    // The caller's seconds are clock seconds; real_span turns them into the real time Windows
    // waits. A real span of 0.4 ms is rounded up to 1 ms.
    auto span = std::chrono::duration<double, std::milli>(clock().real_span(clock_seconds)).count();
    double ms = std::ceil(span);
    if (ms < 1) return 1;
    // The cap stays below MAXDWORD (4294967295), so the cast cannot overflow and the result never
    // equals the value that has a special meaning in COMMTIMEOUTS.
    if (ms > 4.0e9) return 4000000000u;
    return static_cast<DWORD>(ms);
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The four hex digits after `key` ("VID_", "PID_") in `id`, or "".
std::string hex_after(const std::string& id, const std::string& key) {
    // Finds the first occurrence only. An id that ends before four characters follow the key, or
    // has a non-hex character among them, gives "".
    auto at = id.find(key);
    if (at == std::string::npos || at + key.size() + 4 > id.size()) return {};
    std::string digits = id.substr(at + key.size(), 4);
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    return upper(digits);
}

std::string registry_string(HKEY key, const wchar_t* name) {
    wchar_t value[256] = {};
    DWORD type = 0;
    // One wchar_t is held back because registry strings need not be stored with a terminator; the
    // zeroed last element supplies it. A value too long for the buffer makes the query fail and
    // gives "".
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return narrow(value);
}

std::string device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t value[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE*>(value),
                                           sizeof value - sizeof(wchar_t), nullptr)) {
        return {};
    }
    return narrow(value);  // the first string of a multi-string
}

std::string instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    wchar_t id[512] = {};
    // This size is counted in characters, not bytes as in the two functions above.
    if (!SetupDiGetDeviceInstanceIdW(set, &device, id, static_cast<DWORD>(std::size(id) - 1), nullptr)) return {};
    return narrow(id);
}

// "\\.\COM12" for "COM12": names past COM9 only open with the prefix.
std::wstring device_path(const std::string& name) {
    // rfind from position 0 matches at the start only, so a name that already has the prefix is
    // passed on unchanged.
    std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    return widen(path);
}

// Owns the port handle, which is opened without FILE_FLAG_OVERLAPPED: each read or write blocks
// its caller until it completes or its time-out passes.
class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(HANDLE handle, std::string name, int baudrate)
        : handle_(handle), name_(std::move(name)), baudrate_(baudrate) {}
    ~Win32SerialPort() override { close(); }

    Bytes read(size_t length, double timeout) override {
        require_open();
        Bytes data(length);
        if (length == 0) return data;
        // With a total time-out alone, ReadFile returns once `length` bytes
        // are there or when the time-out has passed; MAXDWORD as the
        // interval with no total returns at once with what is there.
        COMMTIMEOUTS timeouts{};
        if (timeout > 0) {
            timeouts.ReadTotalTimeoutConstant = real_milliseconds(timeout);
        } else {
            timeouts.ReadIntervalTimeout = MAXDWORD;
        }
        // SetCommTimeouts replaces the whole set, so the write time-out has to be filled in here
        // too; left at zero it would mean no write time-out at all.
        timeouts.WriteTotalTimeoutConstant = write_timeout_ms_;
        if (!SetCommTimeouts(handle_.get(), &timeouts)) fail("read from");
        DWORD got = 0;
        if (!ReadFile(handle_.get(), data.data(), static_cast<DWORD>(std::min<size_t>(length, MAXDWORD)), &got,
                      nullptr)) {
            fail("read from");
        }
        // A time-out is not an error: the caller gets the bytes that arrived, fewer than asked for
        // or none.
        data.resize(got);
        return data;
    }

    void write(const Bytes& data) override {
        require_open();
        if (data.empty()) return;
        // The line itself sets the pace (flow control is off): allow the
        // bytes' time on the line plus a second, in real time.
        double line_seconds = static_cast<double>(data.size()) * 10.0 / (baudrate_ > 0 ? baudrate_ : 300);
        write_timeout_ms_ = static_cast<DWORD>(std::ceil((line_seconds + 1.0) * 1000.0));
        COMMTIMEOUTS timeouts{};
        // Starts from the current values so that the read time-outs stay as they are.
        GetCommTimeouts(handle_.get(), &timeouts);
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = write_timeout_ms_;
        if (!SetCommTimeouts(handle_.get(), &timeouts)) fail("write to");
        DWORD sent = 0;
        if (!WriteFile(handle_.get(), data.data(), static_cast<DWORD>(data.size()), &sent, nullptr)) fail("write to");
        // WriteFile reports success even when the time-out cut it short; only the byte count shows
        // it.
        if (sent != data.size()) {
            throw SerialIoError(format("write to '%s': timed out after %d of %zu bytes", name_.c_str(),
                                       static_cast<int>(sent), data.size()));
        }
    }

    void set_baudrate(int baudrate) override {
        require_open();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // Reads the current state first, so that only the speed changes and the framing and flow
        // control set at opening remain.
        if (!GetCommState(handle_.get(), &dcb)) fail(format("set %d baud on", baudrate).c_str());
        dcb.BaudRate = static_cast<DWORD>(baudrate);
        if (baudrate <= 0 || !SetCommState(handle_.get(), &dcb)) fail(format("set %d baud on", baudrate).c_str());
        // Updated only after the driver has accepted the speed, since write() computes its
        // time-out from it.
        baudrate_ = baudrate;
    }

    void close() override { handle_.reset(); }

private:
    void require_open() const {
        if (!handle_.valid()) throw SerialIoError("port '" + name_ + "' is closed");
    }

    // Takes the system's error text when called, so it belongs directly after the failed call,
    // before another one can replace the error.
    [[noreturn]] void fail(const char* what) const {
        throw SerialIoError(std::string(what) + " '" + name_ + "': " + last_error_text());
    }

    WinHandle handle_;
    std::string name_;
    int baudrate_;
    DWORD write_timeout_ms_ = 1000;
};

// Sets the line to 8 data bits, no parity and one stop bit, with flow control as the settings ask.
// The handle stays open on failure; closing it is up to the owner.
void configure(HANDLE handle, const SerialSettings& s, const std::string& what) {
    auto fail = [&] { throw SerialIoError(what + ": " + last_error_text()); };
    if (s.baudrate <= 0) throw SerialIoError(what + format(": invalid baud rate %d", s.baudrate));
    SetupComm(handle, 4096, 4096);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) fail();
    dcb.BaudRate = static_cast<DWORD>(s.baudrate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = s.rtscts;
    // Without handshaking, RTS is held on, and so is DTR below, for as long as the port is open.
    dcb.fRtsControl = s.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = s.dsrdtr;
    dcb.fDtrControl = s.dsrdtr ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = s.xonxoff;
    dcb.fInX = s.xonxoff;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb)) fail();
    COMMTIMEOUTS timeouts{};
    // In force only until the first read, which sets its own.
    timeouts.ReadTotalTimeoutConstant = real_milliseconds(s.timeout);
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(handle, &timeouts)) fail();
    // Comes last, to drop bytes received or queued before the new settings applied.
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

}  // namespace

std::string serial_hwid_from_instance_id(const std::string& instance_id, const std::string& fallback) {
    // Matching uses an upper-case copy, while the serial number is cut from the original so that
    // its letter case survives.
    const std::string id = upper(instance_id);
    const bool usb = id.rfind("USB\\", 0) == 0;
    const bool ftdibus = id.rfind("FTDIBUS\\", 0) == 0;
    const std::string vid = hex_after(id, "VID_");
    const std::string pid = hex_after(id, "PID_");
    if (!(usb || ftdibus) || vid.empty() || pid.empty()) return fallback;
    std::string hwid = "USB VID:PID=" + vid + ":" + pid;
    std::string serial;
    if (usb) {
        // USB\VID_0403&PID_6001\SERIAL; an id with "&" there is made up by
        // the system for a device without a serial number.
        auto second = instance_id.find('\\', 4);
        // Offset 4 is just past "USB\", so the search finds the backslash after the ids: at 21 in
        // USB\VID_0403&PID_6001\A7, which leaves A7.
        if (second != std::string::npos) serial = instance_id.substr(second + 1);
        if (serial.find('&') != std::string::npos) serial.clear();
    } else {
        // FTDIBUS\VID_0403+PID_6001+SERIAL\0000
        auto plus = instance_id.find('+', instance_id.find('+') + 1);
        if (plus != std::string::npos && instance_id.find('+') != std::string::npos) {
            serial = instance_id.substr(plus + 1);
            // Cuts off the instance suffix: A7\0000 becomes A7, and the result is "USB
            // VID:PID=0403:6001 SER=A7".
            serial = serial.substr(0, serial.find('\\'));
        }
    }
    if (!serial.empty()) hwid += " SER=" + serial;
    return hwid;
}

std::vector<SerialPortInfo> Win32SerialPortLayer::list_ports() {
    std::vector<SerialPortInfo> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        const std::string name = registry_string(key, L"PortName");
        // Closed before the name is tested, so the skip below leaks no key.
        RegCloseKey(key);
        if (name.rfind("COM", 0) != 0) continue;  // printer ports share the class
        std::string description = device_property(set, device, SPDRP_FRIENDLYNAME);
        if (description.empty()) description = device_property(set, device, SPDRP_DEVICEDESC);
        if (description.empty()) description = "n/a";
        std::string fallback = device_property(set, device, SPDRP_HARDWAREID);
        if (fallback.empty()) fallback = "n/a";
        ports.push_back({name, description, serial_hwid_from_instance_id(instance_id(set, device), fallback)});
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

std::unique_ptr<SerialPort> Win32SerialPortLayer::open(const SerialSettings& settings) {
    const std::string what = "could not open port '" + settings.name + "'";
    if (settings.name.empty()) throw SerialIoError(what + ": no port name given");
    // Share mode 0 makes the port exclusive: opening it fails while any other handle to it is
    // open.
    HANDLE handle = CreateFileW(device_path(settings.name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw SerialIoError(what + ": " + last_error_text());
    // From here the port object owns the handle and closes it on any failure.
    auto port = std::make_unique<Win32SerialPort>(handle, settings.name, settings.baudrate);
    configure(handle, settings, what);
    return port;
}

std::shared_ptr<SerialPortLayer> win32_serial_layer() {
    // Built on the first call and shared by all callers; C++ makes this initialisation
    // thread-safe.
    static auto layer = std::make_shared<Win32SerialPortLayer>();
    return layer;
}

}  // namespace kavrin
