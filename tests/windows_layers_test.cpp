// The Windows platform layers, run under Wine on the build machine, where no
// USB bridge and no FTDI adapter are present: the HID device layer finds
// nothing and fails cleanly, the link goes on waiting for the bridge with
// "q" still working, the serial-port layer lists and refuses cleanly, and
// the hardware ids of USB serial ports take the common form.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>

#include "util/console_keys.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/unit_runs.h"
#include "prog/prog.h"
#include "sim/unit_rack.h"
#include "util/console_code_page.h"
#include "communication/win32/hid_win32.h"
#include "communication/win32/serial_win32.h"
#include "communication/usbhid.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/virtual_clock.h"
#include "util/windows_version.h"

// After the project's headers: windows.h defines ERROR and other names.
#include <windows.h>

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

// A device of the Win32 layer whose reports go to the virtual unit's bridge
// of the same serial number: the identity is the Win32 layer's, the traffic
// the virtual unit's.
class ThroughVirtualBridge final : public kavrin::HidDevice {
public:
    ThroughVirtualBridge(std::shared_ptr<kavrin::HidDevice> listed, std::shared_ptr<kavrin::HidDevice> bridge)
        : listed_(std::move(listed)), bridge_(std::move(bridge)) {}
    void open() override { bridge_->open(); }
    void close() override { bridge_->close(); }
    bool is_opened() const override { return bridge_->is_opened(); }
    size_t output_report_count() const override { return bridge_->output_report_count(); }
    void send_output_report(const std::vector<uint8_t>& report) override { bridge_->send_output_report(report); }
    std::string product_name() const override { return listed_->product_name(); }
    std::string vendor_name() const override { return listed_->vendor_name(); }
    void set_raw_data_handler(std::function<void(const std::vector<uint8_t>&)> handler) override {
        bridge_->set_raw_data_handler(std::move(handler));
    }
    bool is_plugged() const override { return bridge_->is_plugged(); }
    std::string path() const override { return listed_->path(); }
    std::string serial_number() const override { return listed_->serial_number(); }

private:
    std::shared_ptr<kavrin::HidDevice> listed_, bridge_;
};

class ThroughVirtualBridges final : public kavrin::HidDeviceLayer {
public:
    ThroughVirtualBridges(std::shared_ptr<kavrin::HidDeviceLayer> win32, std::shared_ptr<kavrin::HidDeviceLayer> rack)
        : win32_(std::move(win32)), rack_(std::move(rack)) {}
    std::vector<std::shared_ptr<kavrin::HidDevice>> find_devices(int vendor_id, int product_id) override {
        std::vector<std::shared_ptr<kavrin::HidDevice>> found;
        const auto bridges = rack_->find_devices(vendor_id, product_id);
        for (const auto& listed : win32_->find_devices(vendor_id, product_id))
            for (const auto& bridge : bridges)
                if (bridge->serial_number() == listed->serial_number())
                    found.push_back(std::make_shared<ThroughVirtualBridge>(listed, bridge));
        return found;
    }

private:
    std::shared_ptr<kavrin::HidDeviceLayer> win32_, rack_;
};

// Bridges told apart: the layer gives each device of its listing its
// interface path and serial number, leaves other devices out, and two
// workers of --all get two different bridges, each named by its serial
// number in the result.
TEST(WindowsHidLayer, EachBridgeHasItsOwnPathAndSerialNumber) {
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard(vclock);
    kavrin::ConsoleCapture console;
    const std::string first_path = "\\\\?\\hid#vid_04d8&pid_13a0#7&2a1b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::string second_path = "\\\\?\\hid#vid_04d8&pid_13a0#7&5d6e7f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::vector<kavrin::Win32HidListing> listing = {
        {std::wstring(first_path.begin(), first_path.end()), BRIDGE_VENDOR, BRIDGE_PRODUCT, "KV000001", "Bridge", "Maker"},
        {L"\\\\?\\hid#vid_046d&pid_c077#6&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x046D, 0xC077, "", "Mouse",
         ""},
        {std::wstring(second_path.begin(), second_path.end()), BRIDGE_VENDOR, BRIDGE_PRODUCT, "KV000002", "Bridge",
         "Maker"},
    };
    auto win32 = kavrin::win32_hid_device_layer([&](int, int) { return listing; });
    const auto found = win32->find_devices(BRIDGE_VENDOR, BRIDGE_PRODUCT);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->path(), first_path);
    EXPECT_EQ(found[0]->serial_number(), "KV000001");
    EXPECT_EQ(found[0]->product_name(), "Bridge");
    EXPECT_EQ(found[1]->path(), second_path);
    EXPECT_EQ(found[1]->serial_number(), "KV000002");

    kavrin::sim::UnitRack rack;
    rack.add();
    rack.add();
    auto layer = std::make_shared<ThroughVirtualBridges>(win32, rack.hid_device_layer());
    msg::set_usb_factory([layer] { return std::make_unique<usbhid::Hid>(layer); });
    rack.plug_all();

    // As program --all makes its requests: one per bridge listed, by path.
    const auto bridges = msg::connected_bridges();
    ASSERT_EQ(bridges.size(), 2u);
    std::vector<commands::RunRequest> requests;
    for (const auto& bridge : bridges) {
        commands::RunRequest request;
        request.image = std::cref(prog::prog());
        request.app_baudrate = 115200;
        request.device = bridge.path;
        request.link_wait = 5.0;
        request.console_tag = "[" + commands::device_id(bridge) + "] ";
        requests.push_back(request);
    }
    const auto runs = commands::program_all(requests, nullptr, nullptr);
    msg::set_usb_factory(nullptr);

    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].success && runs[1].success) << console.text();
    EXPECT_EQ((std::set<std::string>{runs[0].device, runs[1].device}), (std::set<std::string>{"KV000001", "KV000002"}));
    EXPECT_TRUE(console.contains("[KV000001] Using bridge: " + first_path)) << console.text();
    EXPECT_TRUE(console.contains("[KV000002] Using bridge: " + second_path)) << console.text();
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

// The console programs print UTF-8: their console's output code page is
// UTF-8 while they run (put back at exit).
TEST(WindowsConsole, OutputCodePageBecomesUtf8) {
    if (GetConsoleOutputCP() == 0) GTEST_SKIP() << "no console here";
    kavrin::use_utf8_console_output();
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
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
