// The link over the virtual USB bridge (no unit behind it): init waits for
// the bridge and claims it, the rate change reaches the bridge, release and
// re-claim, and an unplug ends a wait while the unit is talking.
#include <gtest/gtest.h>

#include <thread>

#include "util/console_keys.h"
#include "bootloader/link/msg.h"
#include "communication/usbhid.h"
#include "sim/virtual_bridge.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"

namespace {

bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
    double deadline = kavrin::now() + seconds;
    while (!condition()) {
        if (kavrin::now() > deadline) return false;
        kavrin::sleep(0.02);
    }
    return true;
}

}  // namespace

TEST(LinkOverBridge, ClaimRateReleaseAndUnplugDuringWait) {
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard(vclock);
    kavrin::sim::VirtualBridge bridge;
    msg::set_usb_factory([&bridge] { return std::make_unique<usbhid::Hid>(bridge.hid_device_layer()); });
    kavrin::NoKeys no_keys;
    msg::set_key_source(&no_keys);
    kavrin::ConsoleCapture console;

    // The bridge is plugged in while init is already waiting for it.
    kavrin::Thread plugger([&bridge] {
        kavrin::sleep(1.0);
        bridge.plug();
    });
    msg::init(true);
    plugger.join();
    EXPECT_TRUE(bridge.holder().has_value());
    EXPECT_TRUE(msg::is_connected());
    EXPECT_TRUE(console.contains("Setting up USB device...\n"));

    msg::set_baudrate(250000);
    EXPECT_TRUE(console.contains("Baudrate: 250000\n"));
    EXPECT_TRUE(eventually([&] { return bridge.uart_baud() == 250000; })) << bridge.uart_baud();

    msg::release();
    EXPECT_TRUE(eventually([&] { return !bridge.holder().has_value(); }));
    EXPECT_TRUE(msg::comport()->get_version());  // claimed again
    EXPECT_TRUE(bridge.holder().has_value());

    // The cable is pulled while a wait runs and the unit talks. A read in
    // progress runs to its time-out; the next test of the connection tells.
    kavrin::Thread unplugger([&bridge, &console] {
        // Talks until the wait has shown a few bytes, however busy the machine.
        double give_up = kavrin::now() + 1.5;
        while (!console.contains("xxxxx") && kavrin::now() < give_up) {
            bridge.send_to_host('x', bridge.uart_baud());
            kavrin::sleep(0.05);
        }
        bridge.unplug();
    });
    EXPECT_FALSE(msg::wait_for("never", 2.0));
    unplugger.join();
    EXPECT_TRUE(console.contains("xxxxx"));
    EXPECT_TRUE(eventually([] { return !msg::is_connected(); }));
    console.clear();
    double start = kavrin::now();
    EXPECT_FALSE(msg::wait_for("never", 60.0));
    EXPECT_LT(kavrin::now() - start, 10.0);  // not the 60 s asked for
    EXPECT_EQ(console.text(), "wait_for: Device is no longer connected.\n");

    msg::close();
    msg::set_usb_factory(nullptr);
    msg::set_key_source(nullptr);
}
