#pragma once
// What the two USB bridge transports (usbhid, usbhid_mac) share: the bridge's
// report formats, the receive buffer with its read rules, the bridge's
// version and cookie echo, the claim and release steps, and the console
// lines both print. Each variant keeps only how it reaches the device.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "communication/hid_cookie.h"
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

private:
    BlockingQueue<std::string> rx_queue_;
    std::string rx_string_;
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

// Acts on one payload from the bridge, byte 0 first: overrun line, version,
// cookie echo, serial data; any other kind is ignored. Short payloads take
// only what is present; a version or cookie report too short to hold its
// values is ignored rather than half applied.
void dispatch_report(const uint8_t* payload, size_t size, BridgeEcho& echo, ReceiveBuffer& rx);

// The claim and release steps, the same in both variants.
struct ClaimPort {
    std::function<bool()> has_device;
    std::function<void(const Bytes&)> send;
    BridgeEcho& echo;
    const BridgeCookie& cookie;
    bool print_received_cookie;  // the hidapi variant's "Received cookie:" line
};
bool claim(const ClaimPort& port);
void release(const ClaimPort& port);

// The waits of claim, release and connect are cut short while `cut` says
// so: the console tools end on Ctrl-C within a tenth of a second, and a
// program that ends gives the bridge back without pausing. nullptr: never.
using WaitCut = bool (*)();
void set_wait_cut(WaitCut cut);
// Sleeps `seconds` of clock time, looking at the cut every 0.02 s; false
// when it was cut short.
bool cuttable_sleep(double seconds);

// When the bytes handed to the bridge have left its UART: each takes 10
// bits at the rate set. The bridge sets a new rate the moment the request
// arrives, so bytes still waiting would leave at the new rate and arrive
// garbled; a rate change waits for this first.
class UartSchedule {
public:
    static constexpr int POWER_ON_BAUD = 9600;
    void wrote(size_t bytes);
    // Sleeps until what was written has left, then counts at `baudrate`.
    void drain_then_set(int baudrate);

private:
    std::mutex mutex_;
    int baud_ = POWER_ON_BAUD;
    double sent_by_ = 0;
};

// Lets the receive thread of an earlier session end, within `limit` clock
// seconds. One stuck in the device layer keeps that session's state to
// itself: `state` becomes `fresh(old)`, a new state for the same device
// layer and cookie, with the same device asked for.
template <typename State, typename Fresh>
void end_earlier_session(std::shared_ptr<State>& state, double limit, Fresh fresh) {
    if (!state->t.joinable()) return;
    state->stop_thread(limit);
    if (!state->t.joinable()) return;
    state->t.detach();
    auto next = fresh(*state);
    next->wanted_path = state->wanted_path;
    state = std::move(next);
}

// Signals the end of a receive thread so close can wait for it with a limit.
class ThreadEnd {
public:
    void reset();
    void signal();
    // True when the thread ended within `timeout` clock seconds.
    bool wait(double timeout);
    bool ended() const;

private:
    mutable std::mutex mutex_;
    CondVar cv_;
    bool ended_ = true;
};

// An interruptible pause for receive threads: sleeps `seconds` of the clock
// unless `stop` becomes true (after notify()).
class Pause {
public:
    void wait(double seconds, const std::function<bool()>& stop);
    void notify();

private:
    std::mutex mutex_;
    CondVar cv_;
};

}  // namespace kavrin::hidbridge
