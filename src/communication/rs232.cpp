#include "communication/rs232.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <tuple>

#ifdef _WIN32
#include "communication/win32/serial_win32.h"
#else
#include "communication/serial_libserialport.h"
#endif
#include "util/clock.h"
#include "util/console.h"
#include "util/worker_stop.h"

namespace rs232 {
namespace {

using kavrin::format;
using kavrin::line;

const std::string RULE(80, '*');
constexpr double BAUDRATE_PAUSE = 0.1;

std::mutex seam_mutex;
std::function<void(int)> exit_handler;
std::function<void()> enter_reader;

void exit_program(int status) {
    // A worker among several ends its run only (see util/worker_stop.h).
    if (kavrin::in_stop_scope()) kavrin::end_worker_or_exit(status);
    std::function<void(int)> handler;
    {
        std::lock_guard lock(seam_mutex);
        handler = exit_handler;
    }
    if (handler) {
        handler(status);
        return;
    }
    kavrin::end_worker_or_exit(status);
}

// Reads one line from standard input; end of input or a closed standard
// input ends the wait at once.
void wait_for_enter() {
    std::function<void()> reader;
    {
        std::lock_guard lock(seam_mutex);
        reader = enter_reader;
    }
    if (reader) {
        reader();
        return;
    }
    std::string ignored;
    std::getline(std::cin, ignored);
}

std::vector<kavrin::SerialPortInfo> sorted(std::vector<kavrin::SerialPortInfo> ports) {
    std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
        return std::tie(a.name, a.description, a.hwid) < std::tie(b.name, b.description, b.hwid);
    });
    return ports;
}

struct ChosenPort {
    std::string name;
    bool ftdi = false;
};

// Prints the port list and returns the port to open: the one the user named
// (any maker; also one the layer does not list), else the first FTDI adapter.
ChosenPort choose_port(SerialPortLayer& layer, const PortFilter& accept, const std::string& named) {
    line(RULE);
    line("Comports found on this computer:");
    line("");
    ChosenPort chosen;
    bool found = false;
    const auto takes = [&](const kavrin::SerialPortInfo& port) {
        if (!named.empty()) return port.name == named;
        return is_ftdi_adapter(port.hwid) && (!accept || accept(port.name));
    };
    for (const auto& port : sorted(layer.list_ports())) {
        if (!found && takes(port)) {
            found = true;
            chosen = {port.name, is_ftdi_adapter(port.hwid)};
            line(format("%-12s %-5s %s", "---USING--->", port.name.c_str(), port.description.c_str()));
        } else {
            line(format("%-12s %-5s %s '%s'", "", port.name.c_str(), port.description.c_str(),
                        port.hwid.c_str()));
        }
    }
    if (!named.empty()) {
        if (!found) chosen = {named, false};
        // Held for this worker like any adapter; one held elsewhere is not opened.
        if (accept && !accept(named)) chosen = {};
    }
    line("");
    line("Using port:  " + chosen.name);
    line(RULE);
    return chosen;
}

void open_failure_dialogue(const std::string& name, const std::string& message) {
    line("I/O Error:  " + message);
    line("");
    line("Check that '" + name + "' is the correct com port. If not,");
    line("change SERIALPORT at the start of this script.");
    line("");
    kavrin::out("Press ENTER to quit.");
    kavrin::flush_console();  // the prompt is on the screen before the wait
    wait_for_enter();
    exit_program(1);
}

}  // namespace

bool is_ftdi_adapter(const std::string& hwid) {
    return hwid == FTDI_HWID_WINDOWS || hwid.find(FTDI_VID_PID) != std::string::npos;
}

std::vector<kavrin::DeviceInfo> list_adapters(SerialPortLayer& layer) {
    std::vector<kavrin::DeviceInfo> adapters;
    for (const auto& port : sorted(layer.list_ports())) {
        if (!is_ftdi_adapter(port.hwid)) continue;
        std::string serial;
        if (auto at = port.hwid.find("SER="); at != std::string::npos) {
            serial = port.hwid.substr(at + 4);
            serial = serial.substr(0, serial.find(' '));
        }
        adapters.push_back({port.name, serial});
    }
    return adapters;
}

std::shared_ptr<SerialPortLayer> system_serial_layer() {
#ifdef _WIN32
    return kavrin::win32_serial_layer();
#else
    return kavrin::libserialport_layer();
#endif
}

Rs232::Rs232() : Rs232(system_serial_layer()) {}

Rs232::Rs232(std::shared_ptr<SerialPortLayer> layer, PortFilter accept, std::string named_port)
    : layer_(std::move(layer)) {
    const ChosenPort chosen = choose_port(*layer_, accept, named_port);
    port_name_ = chosen.name;
    ftdi_ = chosen.ftdi;
    kavrin::SerialSettings settings;
    settings.name = port_name_;
    settings.baudrate = OPEN_BAUDRATE;
    settings.timeout = OPEN_TIMEOUT;
    try {
        port_ = layer_->open(settings);
    } catch (const kavrin::SerialIoError& e) {
        open_failure_dialogue(port_name_, e.what());
    }
    if (port_) lower_latency_timer();
}

// An FTDI adapter holds received bytes for its latency timer (16 ms unless
// set) before it passes less than a packet on: the bootloader's unlock
// window is 20 ms. The port works either way; the console says what it found.
void Rs232::lower_latency_timer() {
    if (!ftdi_) {
        line("rs232: " + port_name_ + " is not an FTDI adapter: no latency timer to set.");
        return;
    }
    const kavrin::LatencyTimer timer = port_->set_latency_timer(LATENCY_TIMER_MS);
    if (!timer.before) {
        line("rs232: no latency timer found for " + port_name_);
    } else if (timer.after == LATENCY_TIMER_MS && *timer.before == LATENCY_TIMER_MS) {
        line(format("rs232: latency timer of %s: %d ms", port_name_.c_str(), LATENCY_TIMER_MS));
    } else if (timer.after == LATENCY_TIMER_MS) {
        line(format("rs232: latency timer of %s: %d ms, set to %d ms", port_name_.c_str(), *timer.before,
                    LATENCY_TIMER_MS));
    } else {
        line(format("rs232: latency timer of %s: %d ms; could not set %d ms (%s); the udev rule "
                    "70-kavrin.rules sets it when the adapter is plugged in",
                    port_name_.c_str(), *timer.before, LATENCY_TIMER_MS, timer.problem.c_str()));
    }
}

Rs232::~Rs232() { close(); }

bool Rs232::connect(int, int) { return false; }

bool Rs232::isconnected() { return true; }

bool Rs232::device_failed() { return failed_ || !port_; }

bool Rs232::get_version() { return false; }

void Rs232::set_baudrate(int baudrate) {
    kavrin::sleep(BAUDRATE_PAUSE);
    set_baudrate_now(baudrate);
}

void Rs232::set_baudrate_now(int baudrate) {
    try {
        if (!port_) throw kavrin::SerialIoError("port '" + port_name_ + "' is closed");
        port_->set_baudrate(baudrate);
    } catch (const kavrin::SerialIoError& e) {
        // The rate did not change: say so instead of claiming it did.
        line(format("rs232_baud: I/O Error: %s", e.what()));
        return;
    }
    line(format("rs232_baud:%d", baudrate));
}

void Rs232::write(const std::string& data) {
    try {
        if (!port_) throw kavrin::SerialIoError("port '" + port_name_ + "' is closed");
        port_->write(kavrin::to_bytes(data));
        write_failing_ = false;
    } catch (const kavrin::SerialIoError& e) {
        report_failure("rs232_write", e.what(), write_failing_);
    }
}

std::string Rs232::read(size_t length, double timeout) {
    try {
        if (!port_) throw kavrin::SerialIoError("port '" + port_name_ + "' is closed");
        std::string data = kavrin::to_text(port_->read(length, timeout));
        read_failing_ = false;
        return data;
    } catch (const kavrin::SerialIoError& e) {
        report_failure("rs232_read", e.what(), read_failing_);
        // A failed port answers at once; waiting out the time-out keeps the
        // callers' polling loops from spinning.
        kavrin::sleep(timeout);
        return {};
    }
}

void Rs232::release() {}

void Rs232::close() {
    if (port_) port_->close();
    port_.reset();
}

void Rs232::report_failure(const char* operation, const std::string& message, bool& failing) {
    // A port whose read or write failed does not come back (the library
    // gives no way to tell a pulled adapter from other failures, and an open
    // port fails only for good): the run must not wait out its tries on it.
    failed_ = true;
    if (failing) return;
    failing = true;
    line(format("%s: I/O Error: %s", operation, message.c_str()));
}

void set_exit_handler(std::function<void(int)> handler) {
    std::lock_guard lock(seam_mutex);
    exit_handler = std::move(handler);
}

void set_enter_reader(std::function<void()> reader) {
    std::lock_guard lock(seam_mutex);
    enter_reader = std::move(reader);
}

}  // namespace rs232
