#pragma once
// The link to the unit: the process-wide transport `comport`, the small
// operations every higher layer uses to reach the unit, and the frame codec
// of the bootloader protocol.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/keys.h"
#include "communication/transport.h"
#include "util/bytes.h"

namespace msg {

using kavrin::Bytes;

// Frame control bytes.
constexpr uint8_t STX = 0x0F;
constexpr uint8_t ETX = 0x04;
constexpr uint8_t DLE = 0x05;

constexpr int USB_VENDOR_ID = 1240;    // 0x04D8
constexpr int USB_PRODUCT_ID = 5024;   // 0x13A0

// ---- set-up and platform ------------------------------------------------
// True when the operating system calls itself "Darwin".
bool is_macos();
// The unit's set-up, run once at program start: key source (with the
// "WARN: " fallback), platform line, choice of the USB transport variant.
// A window program without any console (started from a desktop shortcut)
// leaves the warning out: there is nobody to press a key.
enum class SetupFor { Console, Window };
void setup(SetupFor program = SetupFor::Console);

// ---- the link -----------------------------------------------------------
// usb=true: make a Hid of the chosen variant and retry connect every 0.1 s
// until a free bridge is claimed ("q" on the console exits with status 1).
// usb=false: make the direct serial transport. False only when this
// thread's wait limit (set_link_wait) ran out before a bridge was claimed.
//
// The link belongs to the thread that makes it: the transport, the device
// it holds and the choices below are kept per worker, so that several
// workers can each program a unit of their own at the same time. A bridge
// or adapter held by one worker is skipped by every other.
bool init(bool usb = true);
void set_baudrate(int baudrate);
void write_raw(const std::string& s);
std::string read_raw(size_t length, double timeout = 1.0);
void flush_comport();
// With `shown_later`, a match is not shown on the console but handed back,
// for a caller that must answer the unit first.
bool wait_for(const std::string& s, double timeout, std::string* shown_later = nullptr);
bool is_connected();
// The overrun reports of this thread's link since init: the bridge lost
// bytes of the unit's because the computer took its reports too slowly.
// 0 for the direct serial port and before the first init.
size_t overruns();
void release();
void close();

// This thread's transport (nullptr before its first init).
kavrin::Transport* comport();

// ---- choosing a unit among several -----------------------------------------
// The device the next init of this thread opens: a bridge by serial number
// or path, an adapter by port name. "" (the default): the first free one.
void choose_device(const std::string& id);
const std::string& chosen_device();
// How long init of this thread waits for its device (absent, the default:
// without limit).
void set_link_wait(std::optional<double> seconds);
// The device this thread's link holds: from init until close. Absent for a
// transport that cannot list its devices.
std::optional<kavrin::DeviceInfo> link_device();
// Every connected bridge, in the order init tries them, as the USB
// transport in use lists them.
std::vector<kavrin::DeviceInfo> connected_bridges();
// Whether the bridge at `path` is free: tried with a claim that is given
// back at once. Its console lines go wherever the console goes.
enum class BridgeState { Free, HeldByOtherProgram, InUseHere, Gone };
BridgeState probe_bridge(const std::string& path);

// ---- frame codec --------------------------------------------------------
Bytes _create_frame(const Bytes& data);

class UnescapeDle {
public:
    // True when the reply is complete, or when it did not begin with STX.
    bool add(const Bytes& data_unescaped);
    const Bytes& getdata() const { return data_; }

private:
    Bytes data_;
    bool checkDLE_ = true;
};

std::optional<Bytes> _check_frame(const Bytes& data, bool calccrc = true);
std::optional<Bytes> send(const Bytes& data, double timeout = 3.0, bool calccrc = true,
                          bool get_reply = true);

// ---- seams for tests, demos and the tools --------------------------------
// How init makes its transports. The defaults make the real ones (Hid of
// the chosen variant over the platform HID layer; Rs232 over the serial
// port layer); --simulate and the tests point them at the virtual unit.
using TransportFactory = std::function<std::unique_ptr<kavrin::Transport>()>;
void set_usb_factory(TransportFactory factory);     // nullptr: the default
void set_serial_factory(TransportFactory factory);  // nullptr: the default
// A direct serial transport that takes the first adapter `accept` agrees to
// (see rs232::PortFilter), or the port the user named (`named_port`, any
// maker; "" for none); init passes the device choice and the registry of
// adapters in use. Takes precedence over set_serial_factory.
using PortFilter = std::function<bool(const std::string& port_name)>;
using SerialPortFactory =
    std::function<std::unique_ptr<kavrin::Transport>(const PortFilter& accept, const std::string& named_port)>;
void set_serial_port_factory(SerialPortFactory factory);  // nullptr: none

// The console key source in use (set by setup(); tests inject their own).
kavrin::KeySource& keys();
void set_key_source(kavrin::KeySource* source);  // nullptr: back to setup()'s choice

// What "q" and the other program ends call; std::exit by default. Tests
// install a handler that throws so the waiting loop can be left.
void set_exit_handler(std::function<void(int)> handler);  // nullptr: std::exit
[[noreturn]] void exit_program(int status);

}  // namespace msg
