#pragma once
// The link to the unit's USB bridge over any HID device layer: the bridge's
// report formats (F0 rate, F1 version, F2 cookie, data, FF overrun), the
// claim and release, the receive side with its read rules, and the session
// of an open device. The two transports (usbhid, usbhid_mac) are this link
// with a backend and a flavour of their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "communication/hid_cookie.h"
#include "communication/hid_layer.h"
#include "communication/transport.h"
#include "util/blocking_queue.h"
#include "util/bytes.h"
#include "util/sync.h"

namespace kavrin::hidbridge {

// Host -> bridge report kinds (byte 0 of the payload).
constexpr uint8_t SET_BAUD = 0xF0;
constexpr uint8_t VERSION = 0xF1;
constexpr uint8_t COOKIE = 0xF2;
// Bridge -> host: lost serial bytes.
constexpr uint8_t OVERRUN = 0xFF;

constexpr size_t REPORT_SIZE = 64;      // payload bytes of one report
constexpr size_t DATA_PER_REPORT = 62;  // serial bytes per host data report
constexpr int MIN_BAUD = 183;           // the lowest rate whose divisor fits 16 bits

// The bridge's 16-bit divisor for `baudrate`: integer part of
// 12e6 / (b + 1) + 0.5. None when it does not fit 1..65535.
std::optional<uint16_t> baud_divisor(int baudrate);

Bytes baud_payload(uint16_t divisor);  // F0, high byte, low byte
Bytes version_request();               // F1
Bytes cookie_payload(const BridgeCookie& cookie);  // F2 and the four values
// Data payloads for `text`: count and up to 62 bytes each; an empty text
// makes one payload with count 0.
std::vector<Bytes> data_payloads(const std::string& text);

// "(1, 2, 3, 4)"
std::string cookie_form(const BridgeCookie& cookie);
// The disconnect banner, printed whenever a receive thread ends.
void print_disconnect_banner();
// Refusal of a rate the bridge cannot be set to; nothing is sent.
void print_rate_refused(int baudrate);

// rx_queue and rx_string: chunks from the receive side, handed out by read.
class ReceiveBuffer {
public:
    void put(std::string chunk) { rx_queue_.put(std::move(chunk)); }
    // At most `length` chars, as soon as they are there or after `timeout`
    // seconds; the rest stays for the next call. Chunks that have arrived
    // are always taken, even when the time-out has passed. Caller's thread only.
    std::string read(size_t length, double timeout);
    // The bridge reported bytes of the stream lost (an overrun report).
    void note_overrun() { ++overruns_; }
    size_t overruns() const { return overruns_; }

private:
    BlockingQueue<std::string> rx_queue_;
    std::string rx_string_;
    std::atomic<size_t> overruns_{0};
};

// The bridge's version and the last cookie echo; each replaced whole.
class BridgeEcho {
public:
    std::pair<int, int> version() const;
    void set_version(int major, int minor);
    BridgeCookie received_cookie() const;
    void set_received_cookie(const BridgeCookie& cookie);

private:
    mutable std::mutex mutex_;
    std::pair<int, int> version_{0, 0};
    BridgeCookie received_cookie_{};
};

// Acts on one payload from the bridge, byte 0 first: overrun line (counted
// in `rx`), version, cookie echo, serial data; any other kind is ignored. Short payloads take
// only what is present; a version or cookie report too short to hold its
// values is ignored rather than half applied.
void dispatch_report(const uint8_t* payload, size_t size, BridgeEcho& echo, ReceiveBuffer& rx);

// The waits of claim, release and connect are cut short while `cut` says
// so: the console tools end on Ctrl-C within a tenth of a second, and a
// program that ends gives the bridge back without pausing. nullptr: never.
using WaitCut = bool (*)();
void set_wait_cut(WaitCut cut);

// How a transport reaches the bridge through its layer.
enum class Flavour {
    // Each payload goes to the layer as one raw output report of 65 values:
    // report id 0, the payload, zeros up to 64 payload bytes. The device
    // opens on the receive thread, which names the bridge it found.
    device_layer,
    // hidapi's own way: each payload goes to hid_write as it stands, with no
    // report id and no zero fill; reports shorter than 63 bytes are not
    // whole and are ignored. The device opens in connect (a failed open
    // fails at once, without a line); the rate and the cookie echo are
    // shown, and so is a failed write.
    hidapi,
};

class Link : public Transport {
public:
    Link(std::shared_ptr<HidDeviceLayer> layer, Flavour flavour);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connect(int vendor_id, int product_id) override;
    bool isconnected() override;
    bool get_version() override;
    void set_baudrate(int baudrate) override;
    void set_baudrate_now(int baudrate) override;
    void write(const std::string& data) override;
    std::string read(size_t length, double timeout = 1.0) override;
    void release() override;
    void close() override;
    size_t overruns() const override;
    std::optional<std::vector<DeviceInfo>> devices(int vendor_id, int product_id) override;
    void choose_device(const std::string& path) override;

    // Read-only views for tests and diagnostics.
    std::pair<int, int> version() const;
    BridgeCookie received_cookie() const;
    BridgeCookie cookie() const;

    struct State;  // shared with the receive thread and the layer's handler

private:
    std::shared_ptr<State> state_;
};

}  // namespace kavrin::hidbridge
