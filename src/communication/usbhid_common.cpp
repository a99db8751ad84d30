#include "communication/usbhid_common.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "util/clock.h"
#include "util/console.h"

namespace kavrin::hidbridge {

std::optional<uint16_t> baud_divisor(int baudrate) {
    if (baudrate < 0) return std::nullopt;
    double divisor = std::floor(12000000.0 / (static_cast<double>(baudrate) + 1.0) + 0.5);
    if (divisor < 1.0 || divisor > 65535.0) return std::nullopt;
    return static_cast<uint16_t>(divisor);
}

Bytes baud_payload(uint16_t divisor) {
    return {SET_BAUD, static_cast<uint8_t>(divisor / 256), static_cast<uint8_t>(divisor % 256)};
}

Bytes version_request() { return {VERSION}; }

Bytes cookie_payload(const BridgeCookie& cookie) {
    return {COOKIE, cookie[0], cookie[1], cookie[2], cookie[3]};
}

std::vector<Bytes> data_payloads(const std::string& text) {
    std::vector<Bytes> payloads;
    size_t pos = 0;
    do {
        size_t n = std::min(DATA_PER_REPORT, text.size() - pos);
        Bytes payload{static_cast<uint8_t>(n)};
        payload.insert(payload.end(), text.begin() + pos, text.begin() + pos + n);
        payloads.push_back(std::move(payload));
        pos += n;
    } while (pos < text.size());
    return payloads;
}

std::string cookie_form(const BridgeCookie& cookie) {
    return format("(%u, %u, %u, %u)", cookie[0], cookie[1], cookie[2], cookie[3]);
}

void print_disconnect_banner() {
    out("\n\n\n ************** Sensor was disconnected **************\n\n\n\n");
}

void print_rate_refused(int baudrate) {
    line(format("set_baudrate: %d baud is outside what the bridge can be set to (%d to %d); nothing sent.",
                baudrate, MIN_BAUD, 23999999));
}

std::string ReceiveBuffer::read(size_t length, double timeout) {
    const double stop = now() + timeout;
    while (rx_string_.size() < length) {
        // What has arrived already is taken whatever the time: only the wait
        // for more ends at the time-out (a thread held up past it, or a
        // flush with a short time-out, must not leave received bytes behind).
        auto chunk = rx_queue_.try_take();
        if (!chunk) {
            const double left = stop - now();
            if (left <= 0) break;
            chunk = rx_queue_.take(left);
            if (!chunk) break;
        }
        rx_string_ += *chunk;
    }
    if (rx_string_.size() > length) {
        std::string result = rx_string_.substr(0, length);
        rx_string_.erase(0, length);
        return result;
    }
    return std::exchange(rx_string_, {});
}

std::pair<int, int> BridgeEcho::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void BridgeEcho::set_version(int major, int minor) {
    std::lock_guard lock(mutex_);
    version_ = {major, minor};
}

BridgeCookie BridgeEcho::received_cookie() const {
    std::lock_guard lock(mutex_);
    return received_cookie_;
}

void BridgeEcho::set_received_cookie(const BridgeCookie& cookie) {
    std::lock_guard lock(mutex_);
    received_cookie_ = cookie;
}

void dispatch_report(const uint8_t* payload, size_t size, BridgeEcho& echo, ReceiveBuffer& rx) {
    if (size == 0) return;
    uint8_t kind = payload[0];
    if (kind == OVERRUN) {
        // The lost bytes are the unit's: shown as every other unit byte is.
        line("Buffer overrun!! " + shown_text(std::string_view(reinterpret_cast<const char*>(payload + 1), size - 1)));
    } else if (kind == VERSION) {
        if (size >= 3) echo.set_version(payload[1], payload[2]);
    } else if (kind == COOKIE) {
        if (size >= 5) echo.set_received_cookie({payload[1], payload[2], payload[3], payload[4]});
    } else if (kind <= 63) {
        size_t n = std::min<size_t>(kind, size - 1);
        rx.put(std::string(payload + 1, payload + 1 + n));
    }
}

namespace {
std::atomic<WaitCut> wait_cut{nullptr};
// How often a cuttable wait looks at the cut.
constexpr double CUT_POLL = 0.02;
}  // namespace

void set_wait_cut(WaitCut cut) { wait_cut = cut; }

bool cuttable_sleep(double seconds) {
    // Without a cut the wait is one sleep, as it always was.
    if (!wait_cut.load()) {
        sleep(seconds);
        return true;
    }
    const double end = now() + seconds;
    for (;;) {
        const WaitCut cut = wait_cut;
        if (cut && cut()) return false;
        const double left = end - now();
        if (left <= 0) return true;
        sleep(std::min(left, CUT_POLL));
    }
}

bool claim(const ClaimPort& port) {
    if (!port.has_device()) return false;
    port.send(version_request());
    for (int i = 0; i < 10; ++i) {
        if (!cuttable_sleep(0.1)) return false;
        if (port.echo.version() != std::pair{0, 0}) break;
    }
    auto [major, minor] = port.echo.version();
    line(format("USB/RS232 version: %d.%d", major, minor));
    for (int i = 0; i < 10; ++i) {
        port.send(cookie_payload(port.cookie));
        if (!cuttable_sleep(0.2)) return false;
        if (!is_zero(port.echo.received_cookie())) {
            if (port.print_received_cookie) line("Received cookie: " + cookie_form(port.cookie));
            break;
        }
        line("Waiting for cookie");
    }
    BridgeCookie received = port.echo.received_cookie();
    if (received != port.cookie) {
        line(format("get_version: received other cookie: %s!=%s", cookie_form(port.cookie).c_str(),
                    cookie_form(received).c_str()));
        return false;
    }
    return true;
}

void release(const ClaimPort& port) {
    if (port.echo.received_cookie() != port.cookie) return;
    port.send(cookie_payload(port.cookie));
    line("usbhid: released the cookie.");
    port.echo.set_received_cookie({});
    cuttable_sleep(0.1);
}

void UartSchedule::wrote(size_t bytes) {
    std::lock_guard lock(mutex_);
    sent_by_ = std::max(sent_by_, now()) + static_cast<double>(bytes) * 10.0 / baud_;
}

void UartSchedule::drain_then_set(int baudrate) {
    double ahead;
    {
        std::lock_guard lock(mutex_);
        ahead = sent_by_ - now();
    }
    if (ahead > 0) sleep(ahead);
    std::lock_guard lock(mutex_);
    if (baudrate > 0) baud_ = baudrate;
}

void ThreadEnd::reset() {
    std::lock_guard lock(mutex_);
    ended_ = false;
}

void ThreadEnd::signal() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

bool ThreadEnd::wait(double timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool ThreadEnd::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void Pause::wait(double seconds, const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, seconds, stop);
}

void Pause::notify() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

}  // namespace kavrin::hidbridge
