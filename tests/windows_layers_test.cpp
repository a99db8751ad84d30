// The Windows platform layers, run under Wine on the build machine, where no
// USB bridge and no FTDI adapter are present: the HID device layer finds
// nothing and fails cleanly, the link goes on waiting for the bridge with
// "q" still working, the serial-port layer lists and refuses cleanly, and
// the hardware ids of USB serial ports take the common form.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "bootloader/console_keys.h"
#include "bootloader/msg.h"
#include "communication/hid_win32.h"
#include "communication/serial_win32.h"
#include "communication/usbhid.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/windows_version.h"

namespace {

constexpr int BRIDGE_VENDOR = 0x04D8;
constexpr int BRIDGE_PRODUCT = 0x13A0;
const std::wstring ABSENT_BRIDGE_PATH = L"\\\\?\\hid#vid_04d8&pid_13a0#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct ExitCalled {
    int status;
};

class ScriptedKeys final : public kavrin::KeySource {
public:
    explicit ScriptedKeys(std::string typed) : typed_(typed.begin(), typed.end()) {}
    bool kbhit() override { return !typed_.empty(); }
    int getch() override {
        int key = static_cast<unsigned char>(typed_.front());
        typed_.pop_front();
        return key;
    }
    size_t left() const { return typed_.size(); }

private:
    std::deque<char> typed_;
};

// A layer that lists one device that is not there (unplugged between the
// listing and the open).
class OneAbsentDevice final : public kavrin::HidDeviceLayer {
public:
    std::vector<std::shared_ptr<kavrin::HidDevice>> find_devices(int, int) override {
        return {kavrin::win32_hid_device(ABSENT_BRIDGE_PATH)};
    }
};

TEST(WindowsHidLayer, ListsNoBridgeWhereNoneIsPlugged) {
    auto layer = kavrin::win32_hid_device_layer();
    EXPECT_TRUE(layer->find_devices(BRIDGE_VENDOR, BRIDGE_PRODUCT).empty());
    EXPECT_TRUE(layer->find_devices(-1, BRIDGE_PRODUCT).empty());
    EXPECT_TRUE(layer->find_devices(BRIDGE_VENDOR, 0x10000).empty());
}

TEST(WindowsHidLayer, OpeningAnAbsentDeviceFailsCleanly) {
    auto device = kavrin::win32_hid_device(ABSENT_BRIDGE_PATH);
    EXPECT_FALSE(device->is_plugged());
    EXPECT_THROW(device->open(), kavrin::HidLayerError);
    EXPECT_FALSE(device->is_opened());
    EXPECT_THROW(device->send_output_report(std::vector<uint8_t>(65, 0)), kavrin::HidLayerError);
    device->close();  // nothing to close
    EXPECT_FALSE(device->is_opened());
}

TEST(WindowsHidLayer, BridgeTransportWithoutBridge) {
    kavrin::ScaledClock fast(20.0);
    kavrin::ClockGuard clock(fast);
    {
        // Nothing listed: false at once, without a console line.
        kavrin::ConsoleCapture console;
        usbhid::Hid hid;
        EXPECT_FALSE(hid.connect(BRIDGE_VENDOR, BRIDGE_PRODUCT));
        EXPECT_FALSE(hid.isconnected());
        hid.write("dropped");
        EXPECT_EQ(hid.read(10, 0.05), "");
        EXPECT_EQ(console.text(), "");
    }
    {
        // Listed but gone when opened: the receive thread ends with the
        // banner, the claim fails and the object can connect again.
        kavrin::ConsoleCapture console;
        usbhid::Hid hid(std::make_shared<OneAbsentDevice>());
        EXPECT_FALSE(hid.connect(BRIDGE_VENDOR, BRIDGE_PRODUCT));
        EXPECT_FALSE(hid.isconnected());
        EXPECT_TRUE(console.contains(" ************** Sensor was disconnected **************")) << console.text();
        EXPECT_FALSE(console.contains("Found ")) << console.text();
        EXPECT_FALSE(hid.connect(BRIDGE_VENDOR, BRIDGE_PRODUCT));
        hid.close();
    }
}

TEST(WindowsLink, WaitsForTheBridgeUntilQ) {
    kavrin::ConsoleCapture console;
    ScriptedKeys keys("xyq");
    msg::set_key_source(&keys);
    msg::set_usb_factory(nullptr);  // the real bridge transport over the Win32 layer
    msg::set_exit_handler([](int status) { throw ExitCalled{status}; });
    int status = -1;
    try {
        msg::init(true);
    } catch (const ExitCalled& e) {
        status = e.status;
    }
    msg::set_exit_handler(nullptr);
    msg::set_key_source(nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(keys.left(), 0u);  // one key per failed attempt: x, y, then q
    EXPECT_EQ(console.text(), "Setting up USB device...\n");
    EXPECT_FALSE(msg::is_connected());
}

TEST(WindowsPlatform, SetUpNamesWindowsAndTheKeySource) {
    EXPECT_FALSE(msg::is_macos());
    EXPECT_EQ(kavrin::windows_version().rfind("Windows ", 0), 0u) << kavrin::windows_version();
    kavrin::ConsoleCapture console;
    msg::setup();
    EXPECT_NE(console.text().find("Running on Windows Windows "), std::string::npos) << console.text();
    // The tests run with standard input away from any console: no polling,
    // and the fallback never reports a key.
    if (!kavrin::console_key_polling_available(0)) {
        EXPECT_EQ(console.text().rfind("WARN: ", 0), 0u) << console.text();
        EXPECT_FALSE(msg::keys().kbhit());
    }
}

TEST(WindowsSerialLayer, ListsComPortsAndRefusesCleanly) {
    auto layer = kavrin::win32_serial_layer();
    for (const auto& port : layer->list_ports()) {
        EXPECT_EQ(port.name.rfind("COM", 0), 0u) << port.name;
        EXPECT_FALSE(port.description.empty());
        EXPECT_FALSE(port.hwid.empty());
    }
    for (const std::string name : {"", "COM250", "NOSUCHPORT"}) {
        kavrin::SerialSettings settings;
        settings.name = name;
        const std::string start = "could not open port '" + name + "': ";
        try {
            layer->open(settings);
            ADD_FAILURE() << name << " opened";
        } catch (const kavrin::SerialIoError& e) {
            // The port named, then the system's reason.
            EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
            EXPECT_GT(std::string(e.what()).size(), start.size()) << "no reason given: " << e.what();
        }
    }
}

TEST(WindowsSerialLayer, HardwareIdsOfUsbPortsTakeTheCommonForm) {
    struct Case {
        std::string instance_id;
        std::string hwid;
    };
    for (const Case& c : {
             Case{"FTDIBUS\\VID_0403+PID_6001+A600ABCDA\\0000", "USB VID:PID=0403:6001 SER=A600ABCDA"},
             Case{"USB\\VID_0403&PID_6001\\A600ABCD", "USB VID:PID=0403:6001 SER=A600ABCD"},
             Case{"usb\\vid_10c4&pid_ea60\\0001", "USB VID:PID=10C4:EA60 SER=0001"},
             // No serial number: the system makes up an id with "&" in it.
             Case{"USB\\VID_2341&PID_0043\\6&2A4B1F2&0&2", "USB VID:PID=2341:0043"},
             Case{"FTDIBUS\\VID_0403+PID_6001\\0000", "USB VID:PID=0403:6001"},
             // Not a USB port, or ids cut short: the system's hardware id.
             Case{"ACPI\\PNP0501\\0", "fallback"},
             Case{"USB\\VID_04", "fallback"},
             Case{"", "fallback"},
         }) {
        EXPECT_EQ(kavrin::serial_hwid_from_instance_id(c.instance_id, "fallback"), c.hwid) << c.instance_id;
    }
}

}  // namespace
