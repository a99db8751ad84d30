#include "communication/serial_libserialport.h"

#include <libserialport.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "communication/serial_termios.h"
#include "util/clock.h"
#include "util/console.h"

namespace kavrin {
namespace {

// The library's text for the last failure of `result`.
std::string error_text(sp_return result) {
    switch (result) {
        case SP_ERR_ARG: return "invalid argument";
        case SP_ERR_MEM: return "out of memory";
        case SP_ERR_SUPP: return "not supported on this port";
        default: break;
    }
    char* text = sp_last_error_message();
    std::string message = text ? text : "unknown error";
    sp_free_error_message(text);
    return message;
}

void check(sp_return result, const std::string& what) {
    if (result < 0) throw SerialIoError(what + ": " + error_text(result));
}

// libserialport waits in whole real milliseconds, and 0 means "forever":
// a positive time-out never rounds down to 0.
unsigned int real_milliseconds(double clock_seconds) {
    auto span = std::chrono::duration<double, std::milli>(clock().real_span(clock_seconds)).count();
    double ms = std::ceil(span);
    if (ms < 1) return 1;
    if (ms > 4.0e9) return 4000000000u;
    return static_cast<unsigned int>(ms);
}

sp_flowcontrol flow_control(const SerialSettings& s) {
    if (s.rtscts) return SP_FLOWCONTROL_RTSCTS;
    if (s.dsrdtr) return SP_FLOWCONTROL_DTRDSR;
    if (s.xonxoff) return SP_FLOWCONTROL_XONXOFF;
    return SP_FLOWCONTROL_NONE;
}

std::string hardware_id(const sp_port* port) {
    if (sp_get_port_transport(port) != SP_TRANSPORT_USB) return "n/a";
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) return "USB";
    std::string hwid = format("USB VID:PID=%04X:%04X", vid & 0xFFFF, pid & 0xFFFF);
    if (const char* serial = sp_get_port_usb_serial(port); serial && *serial) {
        hwid += std::string(" SER=") + serial;
    }
    return hwid;
}

class LibSerialPort final : public SerialPort {
public:
    LibSerialPort(sp_port* port, const std::string& name, int baudrate)
        : port_(port), name_(name), baudrate_(baudrate) {}
    ~LibSerialPort() override { close(); }

    Bytes read(size_t length, double timeout) override {
        require_open();
        Bytes data(length);
        if (length == 0) return data;
        sp_return got = timeout > 0
                            ? sp_blocking_read(port_, data.data(), length, real_milliseconds(timeout))
                            : sp_nonblocking_read(port_, data.data(), length);
        check(got, "read from '" + name_ + "'");
        data.resize(static_cast<size_t>(got));
        return data;
    }

    void write(const Bytes& data) override {
        require_open();
        if (data.empty()) return;
        // The line itself sets the pace (flow control is off): allow the
        // bytes' time on the line plus a second, in real time.
        double line_seconds = static_cast<double>(data.size()) * 10.0 / (baudrate_ > 0 ? baudrate_ : 300);
        auto timeout_ms = static_cast<unsigned int>(std::ceil((line_seconds + 1.0) * 1000.0));
        sp_return sent = sp_blocking_write(port_, data.data(), data.size(), timeout_ms);
        check(sent, "write to '" + name_ + "'");
        if (static_cast<size_t>(sent) != data.size()) {
            throw SerialIoError(format("write to '%s': timed out after %d of %zu bytes", name_.c_str(),
                                       static_cast<int>(sent), data.size()));
        }
    }

    void set_baudrate(int baudrate) override {
        require_open();
        check(sp_set_baudrate(port_, baudrate), format("set %d baud on '%s'", baudrate, name_.c_str()));
        baudrate_ = baudrate;
    }

    LatencyTimer set_latency_timer(int milliseconds) override { return sysfs_latency_timer(name_, milliseconds); }

    void close() override {
        if (!port_) return;
        sp_close(port_);
        sp_free_port(port_);
        port_ = nullptr;
    }

private:
    void require_open() const {
        if (!port_) throw SerialIoError("port '" + name_ + "' is closed");
    }

    sp_port* port_;
    std::string name_;
    int baudrate_;
};

}  // namespace

std::vector<SerialPortInfo> LibSerialPortLayer::list_ports() {
    std::vector<SerialPortInfo> ports;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return ports;
    for (sp_port** p = list; *p; ++p) {
        const char* description = sp_get_port_description(*p);
        ports.push_back({sp_get_port_name(*p), description ? description : "n/a", hardware_id(*p)});
    }
    sp_free_port_list(list);
    return ports;
}

std::unique_ptr<SerialPort> LibSerialPortLayer::open(const SerialSettings& settings) {
    const std::string what = "could not open port '" + settings.name + "'";
    if (settings.name.empty()) throw SerialIoError(what + ": no port name given");
    // The library refuses a pseudo-terminal (see serial_termios.h).
    if (is_pseudo_terminal(settings.name)) return open_pseudo_terminal(settings);
    sp_port* port = nullptr;
    check(sp_get_port_by_name(settings.name.c_str(), &port), what);
    if (sp_return opened = sp_open(port, SP_MODE_READ_WRITE); opened != SP_OK) {
        std::string message = error_text(opened);
        sp_free_port(port);
        throw SerialIoError(what + ": " + message);
    }
    // From here the port object owns the handle and closes it on any failure.
    auto result = std::make_unique<LibSerialPort>(port, settings.name, settings.baudrate);
    check(sp_set_baudrate(port, settings.baudrate), what);
    check(sp_set_bits(port, 8), what);
    check(sp_set_parity(port, SP_PARITY_NONE), what);
    check(sp_set_stopbits(port, 1), what);
    check(sp_set_flowcontrol(port, flow_control(settings)), what);
    return result;
}

std::shared_ptr<SerialPortLayer> libserialport_layer() {
    static auto layer = std::make_shared<LibSerialPortLayer>();
    return layer;
}

namespace {
std::optional<int> read_number(const std::filesystem::path& file) {
    std::ifstream in(file);
    int value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}
}  // namespace

LatencyTimer sysfs_latency_timer(const std::string& port_name, int milliseconds, const std::string& sysfs_devices) {
    LatencyTimer result;
    std::error_code ec;
    std::filesystem::path device = std::filesystem::canonical(port_name, ec);
    if (ec) device = std::filesystem::path(port_name);
    const std::string base = device.filename().string();
    static const std::regex usb_serial("ttyUSB[0-9]{1,4}");
    if (device.parent_path() != "/dev" || !std::regex_match(base, usb_serial)) return result;
    const std::filesystem::path file = std::filesystem::path(sysfs_devices) / base / "latency_timer";
    result.before = read_number(file);
    if (!result.before) return result;
    if (*result.before == milliseconds) {
        result.after = result.before;
        return result;
    }
    {
        std::ofstream out(file);
        if (out) out << milliseconds << "\n";
        out.flush();
        if (!out) result.problem = std::strerror(errno ? errno : EACCES);
    }
    result.after = read_number(file);
    if (result.problem.empty() && result.after != milliseconds) result.problem = "the value did not change";
    return result;
}

}  // namespace kavrin
