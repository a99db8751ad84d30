#include "bootloader/link/msg.h"

#ifdef _WIN32
#include "util/windows_version.h"
#else
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/console_keys.h"
#include "bootloader/link/crc16.h"
#include "bootloader/link/msg_transports.h"
#include "bootloader/link/wait_checks.h"
#include "communication/device_registry.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/worker_context.h"
#include "util/worker_stop.h"

namespace msg {

using kavrin::format;
using kavrin::line;
using kavrin::out;
using kavrin::sequence_form;

namespace {

// The link of one thread: the thread that runs a programming run owns its
// transport, the device it holds and the choices for the next init.
struct LinkState {
    // Declared first so that it is given back only after the transport is gone.
    kavrin::DeviceReservation reservation;
    std::unique_ptr<kavrin::Transport> comport;
    std::optional<kavrin::DeviceInfo> device;
    std::string wanted;
    std::optional<double> wait_limit;
};
// Kept in the worker's context, not in a thread_local (see
// util/worker_context.h).
LinkState& link_state() { return kavrin::worker_state<LinkState>(); }

// Process-wide seams, set by the program or a test before workers start.
std::mutex seams_mutex;
TransportFactory usb_factory_;
TransportFactory serial_factory_;
SerialPortFactory serial_port_factory_;
std::unique_ptr<kavrin::KeySource> setup_keys_;
kavrin::KeySource* injected_keys_ = nullptr;
std::function<void(int)> exit_handler_;
// Several workers may wait for their bridges at once; one reads the keys.
std::mutex keys_mutex;

bool running_on_macos() {
    static const bool macos = is_macos();
    return macos;
}

template <class T>
T copy_seam(const T& seam) {
    std::lock_guard lock(seams_mutex);
    return seam;
}

std::unique_ptr<kavrin::Transport> make_usb() {
    auto factory = copy_seam(usb_factory_);
    return factory ? factory() : make_usb_transport(running_on_macos());
}

bool quit_key_pressed() {
    std::lock_guard lock(keys_mutex);
    return keys().kbhit() && keys().getch() == 'q';
}

bool wanted(const kavrin::DeviceInfo& device, const std::string& id) {
    return id.empty() || device.path == id || (!device.serial.empty() && device.serial == id);
}

// One round over the connected bridges: claims the first one that this
// thread wants and no other worker holds. A transport that cannot list
// simply connects to the first bridge.
bool connect_free_bridge(LinkState& st, bool& told_waiting) {
    auto listed = st.comport->devices(USB_VENDOR_ID, USB_PRODUCT_ID);
    if (!listed) return st.comport->connect(USB_VENDOR_ID, USB_PRODUCT_ID);
    for (const auto& device : *listed) {
        if (!wanted(device, st.wanted)) continue;
        kavrin::DeviceReservation reservation;
        if (!reservation.take(kavrin::bridge_key(device.path))) continue;
        st.comport->choose_device(device.path);
        if (st.comport->connect(USB_VENDOR_ID, USB_PRODUCT_ID)) {
            st.reservation = std::move(reservation);
            st.device = device;
            return true;
        }
    }
    // Not there, or held by another worker of this process.
    if (!st.wanted.empty() && !told_waiting) {
        line("init: Waiting for USB device " + st.wanted + "...");
        told_waiting = true;
    }
    return false;
}

// The device is there and usable: a bridge still plugged in, a port that
// has not failed.
bool link_up(kavrin::Transport& port) { return port.isconnected() && !port.device_failed(); }

// The transport, or nullptr with a line when the link was never made.
kavrin::Transport* link(const char* operation) {
    if (!link_state().comport) line(format("%s: no link to the unit, init was not called", operation));
    return link_state().comport.get();
}

std::string runtime_description() {
    std::string text;
#ifdef _WIN32
    text = kavrin::windows_version() + "; ";
#else
    utsname name{};
    if (uname(&name) == 0) text = format("%s %s %s; ", name.sysname, name.release, name.machine);
#endif
#if defined(__clang__)
    text += "clang " __clang_version__;
#elif defined(__GNUC__)
    text += "GCC " __VERSION__;
#endif
    return text + format(", C++ %ld", static_cast<long>(__cplusplus));
}

// What the platform line calls the system before its description: Windows
// by its name (the description gives its version); elsewhere the
// description begins with the system's own name (Linux, FreeBSD, ...).
std::string platform_name() {
#ifdef _WIN32
    return "Windows ";
#else
    return "";
#endif
}

}  // namespace

// ---- set-up and platform ------------------------------------------------

bool is_macos() {
#ifdef _WIN32
    return false;
#else
    utsname name{};
    return uname(&name) == 0 && std::string(name.sysname) == "Darwin";
#endif
}

void setup(SetupFor program) {
    setup_keys_ = kavrin::make_console_key_source();
    const bool nobody_to_tell = program == SetupFor::Window && !kavrin::console_attached();
    if (!kavrin::console_key_polling_available(0) && !nobody_to_tell) {
        line("WARN: console key polling is missing (standard input is not a terminal); keys are ignored");
    }
    if (running_on_macos()) {
        line("Running on Mac OS X " + runtime_description());
    } else {
        line("Running on " + platform_name() + runtime_description());
    }
}

// ---- the link -----------------------------------------------------------

bool init(bool usb) {
    LinkState& st = link_state();
    st.reservation.reset();
    st.device.reset();
    if (usb) {
        line("Setting up USB device...");
        st.comport = make_usb();
        const double give_up = st.wait_limit ? kavrin::now() + *st.wait_limit : 0.0;
        bool told_waiting = false;
        while (!connect_free_bridge(st, told_waiting)) {
            if (st.wait_limit && kavrin::now() >= give_up) {
                line("init: Error! No USB device found.");
                return false;
            }
            pause(0.1);  // ends the program on Ctrl-C
            // One key per failed attempt: "q" quits, every other key is dropped.
            if (quit_key_pressed()) exit_program(1);
        }
        return true;
    }
    auto port_factory = copy_seam(serial_port_factory_);
    auto factory = copy_seam(serial_factory_);
    if (!port_factory && !factory && running_on_macos()) {
        line("init: the direct serial port is not available on Mac OS X");
        exit_program(1);
    }
    // The adapter is chosen (and held for this worker) while the transport
    // looks through the ports.
    kavrin::DeviceReservation reservation;
    std::string taken;
    PortFilter accept = [&](const std::string& name) {
        if (!st.wanted.empty() && name != st.wanted) return false;
        if (!reservation.take(kavrin::adapter_key(name))) return false;
        taken = name;
        return true;
    };
    if (port_factory) {
        st.comport = port_factory(accept, st.wanted);
    } else if (factory) {
        st.comport = factory();
    } else {
        st.comport = make_serial_transport(accept, st.wanted);
    }
    if (reservation) {
        st.reservation = std::move(reservation);
        st.device = kavrin::DeviceInfo{taken, ""};
    }
    return true;
}

void set_baudrate(int baudrate) {
    line(format("Baudrate: %d", baudrate));
    if (auto* port = link("set_baudrate")) port->set_baudrate(baudrate);
}

void write_raw(const std::string& s) {
    if (auto* port = link("write_raw")) port->write(s);
}

std::string read_raw(size_t length, double timeout) {
    auto* port = link("read_raw");
    return port ? port->read(length, timeout) : std::string();
}

void flush_comport() {
    if (auto* port = link("flush_comport")) port->read(2048, 0.001);
}

bool wait_for(const std::string& s, double timeout, std::string* shown_later) {
    double deadline = kavrin::now() + timeout;
    if (s.empty()) {
        line("wait_for: Error: empty pattern");
        return false;
    }
    auto* port = link("wait_for");
    if (!port) return false;
    const std::string expected_rest = s.substr(1);
    while (kavrin::now() < deadline) {
        check_between_polls();
        if (!link_up(*port)) {
            line("wait_for: Device is no longer connected.");
            return false;
        }
        // In slices, so that Ctrl-C is noticed during a long wait.
        std::string c = port->read(1, std::min(deadline - kavrin::now() + 0.01, INTERRUPT_POLL));
        // The unit's output, echoed as it comes, shown as the logger shows it.
        if (c.empty() || c[0] != s[0]) {
            out(kavrin::shown_text(c));
            continue;
        }
        // A one-character pattern has no rest to wait for.
        std::string rest = expected_rest.empty() ? std::string() : port->read(expected_rest.size(), 0.05);
        const std::string shown = kavrin::shown_text(c) + "wait_for:" + s + ":\"" + kavrin::shown_text(rest) +
                                  "\"\n" + kavrin::shown_text(rest);
        if (rest == expected_rest && shown_later) {
            // The caller answers first and shows this afterwards.
            *shown_later = shown;
            return true;
        }
        out(shown);
        if (rest == expected_rest) return true;
    }
    return false;
}

bool is_connected() {
    auto* port = link("is_connected");
    return port && link_up(*port);
}

size_t overruns() {
    const auto* port = comport();
    return port ? port->overruns() : 0;
}

void release() {
    if (auto* port = link("release")) port->release();
}

void close() {
    if (auto* port = link("close")) port->close();
    link_state().reservation.reset();
    link_state().device.reset();
}

kavrin::Transport* comport() { return link_state().comport.get(); }

// ---- choosing a unit among several -----------------------------------------

void choose_device(const std::string& id) { link_state().wanted = id; }
const std::string& chosen_device() { return link_state().wanted; }
void set_link_wait(std::optional<double> seconds) { link_state().wait_limit = seconds; }
std::optional<kavrin::DeviceInfo> link_device() { return link_state().device; }

std::vector<kavrin::DeviceInfo> connected_bridges() {
    auto listed = make_usb()->devices(USB_VENDOR_ID, USB_PRODUCT_ID);
    return listed ? *listed : std::vector<kavrin::DeviceInfo>{};
}

BridgeState probe_bridge(const std::string& path) {
    if (kavrin::device_in_use(kavrin::bridge_key(path))) return BridgeState::InUseHere;
    auto port = make_usb();
    port->choose_device(path);
    if (port->connect(USB_VENDOR_ID, USB_PRODUCT_ID)) {
        port->release();
        port->close();
        return BridgeState::Free;
    }
    port->close();
    auto listed = port->devices(USB_VENDOR_ID, USB_PRODUCT_ID);
    const bool present = listed && std::any_of(listed->begin(), listed->end(),
                                               [&](const kavrin::DeviceInfo& d) { return d.path == path; });
    return present ? BridgeState::HeldByOtherProgram : BridgeState::Gone;
}

// ---- frame codec --------------------------------------------------------

namespace {
bool is_control(uint8_t value) { return value == STX || value == ETX || value == DLE; }
}  // namespace

Bytes _create_frame(const Bytes& data) {
    Bytes body = data;
    Bytes crc = crc16::crc16(data);
    body.insert(body.end(), crc.begin(), crc.end());

    Bytes frame;
    frame.reserve(body.size() * 2 + 2);
    frame.push_back(STX);
    for (uint8_t value : body) {
        if (is_control(value)) frame.push_back(DLE);
        frame.push_back(value);
    }
    frame.push_back(ETX);
    return frame;
}

bool UnescapeDle::add(const Bytes& data_unescaped) {
    if (data_unescaped.empty()) return false;
    // A reply must begin with STX; anything else (a stray byte left in the
    // buffer) ends the wait at once with nothing gathered.
    if (data_.empty() && data_unescaped.front() != STX) return true;
    for (uint8_t d : data_unescaped) {
        if (checkDLE_ && d == DLE) {
            checkDLE_ = false;  // the escape itself is dropped
            continue;
        }
        data_.push_back(d);
        if (checkDLE_ && d == ETX) return true;  // the rest of the chunk is no part of the reply
        checkDLE_ = true;
    }
    return false;
}

std::optional<Bytes> _check_frame(const Bytes& data, bool calccrc) {
    if (data.size() < 3) {
        line(format("\n**** Check frame: too short frame! ****\n %zu ", data.size()) + sequence_form(data));
        return std::nullopt;
    }
    if (data.back() != ETX) {
        line(format("\n**** Check frame: frame error, no end ETX! **** %zu", data.size()));
        if (data.size() == 3) line("Boot loader got invalid crc:");
        size_t from = data.size() > 30 ? data.size() - 30 : 0;
        line(sequence_form(Bytes(data.begin() + static_cast<long>(from), data.end())));
        return std::nullopt;
    }
    Bytes inner(data.begin() + 1, data.end() - 1);
    if (!calccrc) return inner;

    // A single value between start and end cannot hold a CRC: a CRC error.
    size_t payload_size = inner.size() >= 2 ? inner.size() - 2 : 0;
    Bytes payload(inner.begin(), inner.begin() + static_cast<long>(payload_size));
    Bytes crc = crc16::crc16(payload);
    if (inner.size() < 2 || crc[0] != inner[inner.size() - 2] || crc[1] != inner[inner.size() - 1]) {
        size_t shown = inner.size() < 10 ? inner.size() : 10;
        line(format("**** Check frame: crc error! len=%zu %s ****", inner.size(),
                    sequence_form(Bytes(inner.begin(), inner.begin() + static_cast<long>(shown))).c_str()));
        return std::nullopt;
    }
    return payload;
}

std::optional<Bytes> send(const Bytes& data, double timeout, bool calccrc, bool get_reply) {
    auto* port = link("send");
    if (!port) return std::nullopt;
    // Before a command: a safe point for a worker asked to stop.
    kavrin::stop_if_requested();
    // A device the transport reports gone answers nothing: the exchange ends
    // at once (the callers' tries are for lost or garbled frames).
    if (!link_up(*port)) {
        line("send: Error: the unit is no longer connected.");
        return std::nullopt;
    }
    port->write(kavrin::to_text(_create_frame(data)));
    if (!get_reply) return std::nullopt;

    UnescapeDle reply;
    double start = kavrin::now();
    while (start + timeout > kavrin::now()) {
        check_mid_exchange();  // the reply is awaited whole
        std::string chunk = port->read(1024, 0.01);
        if (chunk.empty()) {
            // What came before the device went is still taken.
            if (!link_up(*port)) break;
            continue;
        }
        if (reply.add(kavrin::to_bytes(chunk))) break;
    }
    if (reply.getdata().empty()) {
        line("send: Error: did not receive any data!");
        return std::nullopt;
    }
    auto payload = _check_frame(reply.getdata(), calccrc);
    if (payload) line(format("receive: len=%zu time=%.3f", payload->size(), kavrin::now() - start));
    return payload;
}

// ---- seams --------------------------------------------------------------

void set_usb_factory(TransportFactory factory) {
    std::lock_guard lock(seams_mutex);
    usb_factory_ = std::move(factory);
}
void set_serial_factory(TransportFactory factory) {
    std::lock_guard lock(seams_mutex);
    serial_factory_ = std::move(factory);
}
void set_serial_port_factory(SerialPortFactory factory) {
    std::lock_guard lock(seams_mutex);
    serial_port_factory_ = std::move(factory);
}

kavrin::KeySource& keys() {
    static kavrin::NoKeys no_keys;  // before setup() ran
    if (injected_keys_) return *injected_keys_;
    if (setup_keys_) return *setup_keys_;
    return no_keys;
}

void set_key_source(kavrin::KeySource* source) { injected_keys_ = source; }

void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }

void exit_program(int status) {
    // A worker among several ends its run, not the process (the others stop
    // too, and every run is recorded).
    if (kavrin::in_stop_scope()) kavrin::end_worker_or_exit(status);
    if (exit_handler_) exit_handler_(status);
    kavrin::end_worker_or_exit(status);
}

}  // namespace msg
