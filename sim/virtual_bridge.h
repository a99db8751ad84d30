#pragma once
// The unit's USB bridge, as the host sees it through either HID face and as
// the unit's processor sees it on its serial line. It behaves as the bridge
// firmware promises:
// - enumerates as 04D8:13A0 with 64-byte reports, only while plugged;
// - answers the version request (F1) with F1, major, minor;
// - answers every cookie report (F2) with the cookie that now holds it (four
//   zeros when free): a free bridge takes the cookie sent, the holder's own
//   cookie sent again frees it, any other cookie changes nothing;
// - sets its UART rate from the F0 divisor (rate = 12e6 / divisor - 1),
//   at once: bytes still waiting in its UART go out at the new rate;
// - passes data reports (count 0..62) to the UART in order, once a cookie
//   holds it (the claim enables writing);
// - sends what the UART receives as data reports (count 1..63, then the
//   bytes), and an overrun report (FF and the lost bytes) when its bounded
//   host-bound buffer overflows because the host does not read (the UART
//   cannot hold the unit back).
// Bytes to the unit are delivered on a thread of the bridge, in order.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "communication/hid_layer.h"
#include "sim/leniency.h"
#include "sim/uart.h"
#include "util/bytes.h"

namespace kavrin::sim {

enum class Direction { to_unit, to_host };

class VirtualBridge final : public HostSide {
public:
    static constexpr int VENDOR_ID = 0x04D8;
    static constexpr int PRODUCT_ID = 0x13A0;
    static constexpr size_t REPORT_SIZE = 64;
    static constexpr size_t HOST_BUFFER = 4096;  // host-bound bytes kept while the host does not read
    static constexpr int POWER_ON_BAUD = 9600;   // UART rate after plugging in
    using Cookie = std::array<uint8_t, 4>;

    VirtualBridge();
    ~VirtualBridge() override;
    VirtualBridge(const VirtualBridge&) = delete;
    VirtualBridge& operator=(const VirtualBridge&) = delete;

    // The two faces the host transports use; they stay valid (as an
    // unplugged bridge) even after the bridge is gone.
    std::shared_ptr<HidDeviceLayer> hid_device_layer();
    std::shared_ptr<HidApi> hidapi();

    // The unit on the serial line. Detaching (nullptr) waits for a delivery
    // in progress, so the unit may be destroyed afterwards.
    void attach_unit(UnitSide* unit);

    // Plugging in enumerates the bridge and powers the unit (from reset);
    // unplugging makes the host's handles fail and powers the unit off.
    void plug();
    void unplug();
    bool plugged() const;

    // The unit's TX pin: a burst whose last byte arrives now. Bytes that
    // find the host-bound buffer full are lost (leniently: the call waits
    // for room while the host reads).
    void send_burst(const std::string& bytes, int line_baud) override;

    // ---- settings ----
    void set_version(int major, int minor);  // default 1.3
    // Where the host finds the bridge and its serial number; set before it
    // is plugged in. Default "sim-hidraw0", "KV000001".
    void set_identity(std::string path, std::string serial);
    // Paced (the default): bytes take 10 bits at the UART rate and reports
    // go no faster than one per millisecond each way (the host's writes wait
    // when the UART's send buffer is full). Each keeps a schedule: a late
    // wake-up is made up by what follows.
    void set_paced(bool paced);
    void set_leniency(const Leniency& leniency);
    int uart_baud() const;
    std::optional<Cookie> holder() const;
    // Another host program claims the bridge with `cookie`; like any claim
    // it only succeeds on a free bridge. True when that host now holds it.
    bool hold_by_other_host(const Cookie& cookie);
    // The other host gives the bridge back (nothing when it does not hold it).
    void free_other_host();

    // ---- fault hooks ----
    void corrupt_next(Direction direction, size_t bytes);
    void drop_next_report(Direction direction);
    void unplug_after(Direction direction, size_t bytes);
    // An overrun report carrying `lost` (at most 63 bytes) goes to the host next.
    void inject_overrun(const Bytes& lost = {});
    // A raw report to the host exactly as given: no zero fill, any length
    // (garbage, truncated or unknown kinds).
    void inject_report(const Bytes& payload);
    // A busy computer (paced mode): the next `times` data reports that
    // carry the unlock reply reach the bridge `delay` s after the program
    // wrote them, as when the thread that answers the bootloader's
    // announcement wakes up late.
    void delay_unlock_replies(int times, double delay);
    // A busy computer (paced mode): it takes the bridge's reports no faster
    // than one per `interval` s (0: one per USB frame, the default), so a
    // long reply fills the host-bound buffer and the bridge overruns.
    void take_reports_every(double interval);

    // ---- record ----
    struct HostReport {
        bool hidapi;  // which face it came through
        Bytes raw;    // exactly as handed over (65 values with id, or hid_write's bytes)
    };
    std::vector<HostReport> reports_from_host() const;
    void clear_record();
    size_t host_buffer_fill() const;  // host-bound bytes waiting in the bridge

    struct Core;  // shared with the faces and the bridge's threads

private:
    std::shared_ptr<Core> core_;
};

}  // namespace kavrin::sim
