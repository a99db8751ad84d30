#pragma once
// The direct serial port: a development transport that reaches the unit
// through a USB-to-serial adapter (FTDI 0403:6001) instead of the USB HID
// bridge. No bridge firmware, so no cookie and no version.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "communication/serial_layer.h"
#include "communication/transport.h"

namespace rs232 {

using kavrin::SerialPortLayer;

constexpr int OPEN_BAUDRATE = 4800;
// What the port asks of an FTDI adapter's latency timer, in milliseconds.
constexpr int LATENCY_TIMER_MS = 1;
constexpr double OPEN_TIMEOUT = 1.0;
constexpr const char* FTDI_HWID_WINDOWS = "FTDIBUS\\COMPORT&VID_0403&PID_6001";
constexpr const char* FTDI_VID_PID = "0403:6001";

// True for the hardware id of an FTDI 0403:6001 adapter.
bool is_ftdi_adapter(const std::string& hwid);

// Which adapter the constructor takes: asked for each FTDI adapter in sorted
// order (port name) until it answers true. Empty: the first adapter.
using PortFilter = std::function<bool(const std::string& port_name)>;

// The FTDI adapters of `layer` in sorted order: port name and serial
// number (the "SER=" part of the hardware id, "" when it has none).
std::vector<kavrin::DeviceInfo> list_adapters(SerialPortLayer& layer);

// The real serial ports: libserialport, or SetupAPI and COM ports on Windows.
std::shared_ptr<SerialPortLayer> system_serial_layer();

class Rs232 final : public kavrin::Transport {
public:
    // Over the real serial ports (libserialport; SetupAPI and COM ports on Windows).
    Rs232();
    // Lists the ports, prints them, opens the first FTDI adapter in sorted
    // order at 4800 baud with flow control off. When that fails it prints
    // the open-failure dialogue, waits for ENTER and ends the process with
    // status 1 (see set_exit_handler).
    // `named_port` (the user's --device): that port, whatever its maker and
    // whether or not the layer lists it (a CDC-ACM port, a pseudo-terminal);
    // `accept` is asked for it too (it holds the port for this worker).
    explicit Rs232(std::shared_ptr<SerialPortLayer> layer, PortFilter accept = nullptr,
                   std::string named_port = {});
    ~Rs232() override;
    Rs232(const Rs232&) = delete;
    Rs232& operator=(const Rs232&) = delete;

    // Not offered: the constructor opens the port. Always false.
    bool connect(int vendor_id, int product_id) override;
    // Always true: a serial port cannot tell that the unit is gone.
    bool isconnected() override;
    // True once a read or write of the port failed (the adapter was pulled
    // out, say) or the port is closed.
    bool device_failed() override;
    // No bridge: nothing is sent, the answer is false.
    bool get_version() override;
    // Pauses 0.1 s, then set_baudrate_now.
    void set_baudrate(int baudrate) override;
    // Sets the computer's side of the line and prints "rs232_baud:<rate>".
    void set_baudrate_now(int baudrate) override;
    void write(const std::string& data) override;
    std::string read(size_t length, double timeout = 1.0) override;
    // Nothing to give back.
    void release() override;
    void close() override;

    // The port chosen by the constructor ("" when none matched).
    const std::string& port_name() const { return port_name_; }

private:
    // Prints a failed read or write once until that operation works again,
    // so a polling caller does not flood the console.
    void report_failure(const char* operation, const std::string& message, bool& failing);
    void lower_latency_timer();

    std::shared_ptr<SerialPortLayer> layer_;
    std::unique_ptr<kavrin::SerialPort> port_;
    std::string port_name_;
    bool ftdi_ = false;  // the chosen port is an FTDI adapter (it has a latency timer)
    bool read_failing_ = false;
    bool write_failing_ = false;
    bool failed_ = false;
};

// ---- seams for tests and tools -------------------------------------------
// What ends the process after the open-failure dialogue; std::exit by
// default. A handler that throws leaves the constructor with its
// exception; one that returns leaves an Rs232 without a port, whose
// operations do nothing.
void set_exit_handler(std::function<void(int)> handler);  // nullptr: std::exit
// How the dialogue waits for ENTER; by default it reads one line from
// standard input, which ends at once when standard input is closed.
void set_enter_reader(std::function<void()> reader);  // nullptr: the default

}  // namespace rs232
