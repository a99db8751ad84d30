/*
 * Holds one transport for the whole process and runs framed exchanges with the unit over it. init
 * makes the transport, and the small operations reach it through link(), which turns a missing one
 * into a console line and a neutral result. send builds an escaped frame with a CRC, writes it,
 * gathers the reply through UnescapeDle and has _check_frame verify it. setup belongs before init,
 * since it picks the key source that can interrupt the wait for a bridge. Nothing here is locked,
 * so one thread must own the link.
 */
#include "bootloader/msg.h"

#ifdef _WIN32
#include "util/windows_version.h"
#else
#include <sys/utsname.h>
#endif

#include <cstdlib>
#include <utility>

#include "bootloader/console_keys.h"
#include "bootloader/crc16.h"
#include "bootloader/msg_transports.h"
#include "util/clock.h"
#include "util/console.h"

namespace msg {

using kavrin::format;
using kavrin::line;
using kavrin::out;
using kavrin::sequence_form;

namespace {

// Unit-level state, used from the one thread that owns the link.
std::unique_ptr<kavrin::Transport> comport_;
std::optional<bool> macos_;  // the platform test of setup(); asked afresh before it ran
TransportFactory usb_factory_;
TransportFactory serial_factory_;
std::unique_ptr<kavrin::KeySource> setup_keys_;
// Borrowed, unlike setup_keys_: the caller must keep the source alive until it is replaced or
// cleared.
kavrin::KeySource* injected_keys_ = nullptr;
std::function<void(int)> exit_handler_;

// Asks the system only while no answer is stored, so init works whether or not setup ran.
bool running_on_macos() {
    if (!macos_) macos_ = is_macos();
    return *macos_;
}

// The transport, or nullptr with a line when the link was never made.
kavrin::Transport* link(const char* operation) {
    if (!comport_) line(format("%s: no link to the unit, init was not called", operation));
    return comport_.get();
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

void setup() {
    setup_keys_ = kavrin::make_console_key_source();
    if (!kavrin::console_key_polling_available(0)) {
        line("WARN: console key polling is missing (standard input is not a terminal); keys are ignored");
    }
    macos_ = is_macos();
    if (*macos_) {
        line("Running on Mac OS X " + runtime_description());
    } else {
        line("Running on Windows " + runtime_description());
    }
}

// ---- the link -----------------------------------------------------------

void init(bool usb) {
    if (usb) {
        line("Setting up USB device...");
        // comport_ is set before any bridge is claimed, so if an exit handler throws out of the
        // loop below, the unconnected transport stays in place.
        comport_ = usb_factory_ ? usb_factory_() : make_usb_transport(running_on_macos());
        while (!comport_->connect(USB_VENDOR_ID, USB_PRODUCT_ID)) {
            kavrin::sleep(0.1);
            // One key per failed attempt: "q" quits, every other key is dropped.
            if (keys().kbhit() && keys().getch() == 'q') exit_program(1);
        }
        return;
    }
    // An injected factory skips the platform test, which lets a virtual serial unit run on macOS
    // too.
    if (!serial_factory_ && running_on_macos()) {
        line("init: the direct serial port is not available on Mac OS X");
        exit_program(1);
    }
    // No connect follows, because the serial transport finds and opens its port while it is being
    // made.
    comport_ = serial_factory_ ? serial_factory_() : make_serial_transport();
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

// A single read of at most 2048 bytes, waiting 1 ms, with the result dropped; whatever exceeds
// that or arrives later is left for the next read.
void flush_comport() {
    if (auto* port = link("flush_comport")) port->read(2048, 0.001);
}

// Looks for the first character one byte at a time, then reads the rest of the pattern in one
// piece: for "abc", an 'a' triggers a read of two more. A rest that differs is consumed, and the
// search goes on behind it.
bool wait_for(const std::string& s, double timeout) {
    double deadline = kavrin::now() + timeout;
    if (s.empty()) {
        line("wait_for: Error: empty pattern");
        return false;
    }
    auto* port = link("wait_for");
    if (!port) return false;
    const std::string expected_rest = s.substr(1);
    while (kavrin::now() < deadline) {
        if (!port->isconnected()) {
            line("wait_for: Device is no longer connected.");
            return false;
        }
        // The extra 10 ms keeps the time-out positive when the deadline passes just after the
        // loop's check; the wait may therefore end slightly late.
        std::string c = port->read(1, deadline - kavrin::now() + 0.01);
        out(c);  // the unit's output, echoed as it comes
        if (c.empty() || c[0] != s[0]) continue;
        // A one-character pattern has no rest to wait for.
        std::string rest = expected_rest.empty() ? std::string() : port->read(expected_rest.size(), 0.05);
        line("wait_for:" + s + ":\"" + rest + "\"");
        out(rest);
        if (rest == expected_rest) return true;
    }
    return false;
}

bool is_connected() {
    auto* port = link("is_connected");
    return port && port->isconnected();
}

void release() {
    if (auto* port = link("release")) port->release();
}

// The transport object outlives the close: comport() still returns it until the next init replaces
// it.
void close() {
    if (auto* port = link("close")) port->close();
}

kavrin::Transport* comport() { return comport_.get(); }

// ---- frame codec --------------------------------------------------------

namespace {
bool is_control(uint8_t value) { return value == STX || value == ETX || value == DLE; }
}  // namespace

// The CRC is taken over the plain data and then escaped along with it, so the receiver must
// unescape before checking. Payload {0x05} becomes 0x0F, 0x05 0x05, the two CRC bytes (each
// escaped if needed), 0x04.
Bytes _create_frame(const Bytes& data) {
    Bytes body = data;
    Bytes crc = crc16::crc16(data);
    body.insert(body.end(), crc.begin(), crc.end());

    Bytes frame;
    // Room for the worst case, where each body byte needs an escape: one payload byte and two CRC
    // bytes give 3 * 2 + 2 = 8.
    frame.reserve(body.size() * 2 + 2);
    frame.push_back(STX);
    for (uint8_t value : body) {
        if (is_control(value)) frame.push_back(DLE);
        frame.push_back(value);
    }
    frame.push_back(ETX);
    return frame;
}

// The escape state survives between calls, so a chunk may end right after a DLE. With {0x0F, 0x05}
// then {0x04, 0x04}, the first 0x04 is kept as data and the second ends the reply, leaving {0x0F,
// 0x04, 0x04}. STX and ETX stay in the gathered data for _check_frame to strip.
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

// Expects a frame already unescaped, still with its start and end bytes; the first is removed
// without being looked at, since UnescapeDle has tested it.
std::optional<Bytes> _check_frame(const Bytes& data, bool calccrc) {
    if (data.size() < 3) {
        line(format("\n**** Check frame: too short frame! ****\n %zu ", data.size()) + sequence_form(data));
        return std::nullopt;
    }
    if (data.back() != ETX) {
        line(format("\n**** Check frame: frame error, no end ETX! **** %zu", data.size()));
        if (data.size() == 3) line("Boot loader got invalid crc:");
        // Only the last 30 values are shown, where the missing end would be: a frame of 45 is
        // printed from index 15.
        size_t from = data.size() > 30 ? data.size() - 30 : 0;
        line(sequence_form(Bytes(data.begin() + static_cast<long>(from), data.end())));
        return std::nullopt;
    }
    Bytes inner(data.begin() + 1, data.end() - 1);
    // Without the check, the last two values stay in the result; cmd_read_flash_crc relies on this
    // to receive its reply uncut.
    if (!calccrc) return inner;

    // A single value between start and end cannot hold a CRC: a CRC error.
    size_t payload_size = inner.size() >= 2 ? inner.size() - 2 : 0;
    Bytes payload(inner.begin(), inner.begin() + static_cast<long>(payload_size));
    Bytes crc = crc16::crc16(payload);
    // The size test must come first: with a single inner value, size() - 2 would wrap around and
    // index far outside the vector.
    if (inner.size() < 2 || crc[0] != inner[inner.size() - 2] || crc[1] != inner[inner.size() - 1]) {
        size_t shown = inner.size() < 10 ? inner.size() : 10;
        line(format("**** Check frame: crc error! len=%zu %s ****", inner.size(),
                    sequence_form(Bytes(inner.begin(), inner.begin() + static_cast<long>(shown))).c_str()));
        return std::nullopt;
    }
    return payload;
}

// An absent result covers a missing link, silence, a bad frame and get_reply=false alike. The
// request goes out once; repeating it is left to the callers.
std::optional<Bytes> send(const Bytes& data, double timeout, bool calccrc, bool get_reply) {
    auto* port = link("send");
    if (!port) return std::nullopt;
    port->write(kavrin::to_text(_create_frame(data)));
    if (!get_reply) return std::nullopt;

    UnescapeDle reply;
    double start = kavrin::now();
    // The time-out bounds the whole reply, not the gap between chunks. Short reads of 10 ms let
    // the loop look at the clock often, and a reply cut off by the deadline still goes to
    // _check_frame, which reports what is wrong with it.
    while (start + timeout > kavrin::now()) {
        std::string chunk = port->read(1024, 0.01);
        if (chunk.empty()) continue;
        if (reply.add(kavrin::to_bytes(chunk))) break;
    }
    // Also reached when bytes did arrive but the first was not STX, since UnescapeDle then stops
    // with nothing stored.
    if (reply.getdata().empty()) {
        line("send: Error: did not receive any data!");
        return std::nullopt;
    }
    auto payload = _check_frame(reply.getdata(), calccrc);
    if (payload) line(format("receive: len=%zu time=%.3f", payload->size(), kavrin::now() - start));
    return payload;
}

// ---- seams --------------------------------------------------------------

void set_usb_factory(TransportFactory factory) { usb_factory_ = std::move(factory); }
void set_serial_factory(TransportFactory factory) { serial_factory_ = std::move(factory); }

// An injected source wins over the one from setup, and the fallback means callers get a valid
// reference at any time.
kavrin::KeySource& keys() {
    static kavrin::NoKeys no_keys;  // before setup() ran
    if (injected_keys_) return *injected_keys_;
    if (setup_keys_) return *setup_keys_;
    return no_keys;
}

void set_key_source(kavrin::KeySource* source) { injected_keys_ = source; }

void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }

// A handler that returns still falls through to std::exit, which keeps the [[noreturn]] promise;
// throwing is how a handler hands control back.
void exit_program(int status) {
    if (exit_handler_) exit_handler_(status);
    std::exit(status);
}

}  // namespace msg
