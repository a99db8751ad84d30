// The program's worker against the virtual unit: the application rate it
// chooses per model, and one whole upgrade through the window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>
#include <chrono>
#include <map>
#include <cstdio>
#include <thread>

#include "bootloader/protocol/commands.h"
#include "bootloader/run/program_run.h"
#include "prog/prog.h"
#include "sim/simulation_faults.h"
#include "sim/virtual_unit.h"
#include "upgrade/default_task.h"
#include "upgrade/simulate.h"
#include "upgrade/texts.h"
#include "upgrade/threaded_task.h"
#include "upgrade/start_gui.h"
#include "upgrade/upgrade_window.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

using namespace kavrin_upgrade;

namespace {

// A virtual unit of the embedded image's model, plugged in, in the link,
// at the line's real timing on the virtual clock; the read-back goes in the
// default chunks.
class Worker : public ::testing::Test {
protected:
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::ConsoleCapture console;
    std::unique_ptr<kavrin::sim::VirtualUnit> unit;

    void SetUp() override {
        kavrin::sim::UnitConfig config;
        config.hardware_id = static_cast<uint8_t>(prog::hw - 5000);
        config.revision = static_cast<uint8_t>(prog::rev);
        unit = std::make_unique<kavrin::sim::VirtualUnit>(config);
        kavrin::sim::install_usb_in_link(*unit);
        unit->plug();
    }
    void TearDown() override {
        kavrin::sim::uninstall_from_link();
        commands::APPLICATION_BAUDRATE = commands::DEFAULT_APPLICATION_BAUDRATE;
        if (HasFailure()) std::fputs(console.text().c_str(), stderr);
    }
};

}  // namespace

// The rate is set before the run, whatever the run then finds: a freshly
// plugged unit waits in its bootloader, and its new application answers at
// the model's rate, so every run here succeeds.
TEST_F(Worker, SetsTheApplicationRateByModelBeforeTheRun) {
    struct Case {
        int hw;
        int rate;
    } cases[] = {{5047, 115200}, {5032, 4800}, {5012, 4800}};
    for (const auto& c : cases) {
        kavrin::sim::UnitConfig config = unit->firmware().config();
        config.application_baudrate = c.rate;
        unit->firmware().set_config(config);
        commands::APPLICATION_BAUDRATE = 1;
        cmd::StatusQueue queue;
        EXPECT_TRUE(program_image(c.hw, prog::prog(), queue)) << c.hw;
        EXPECT_EQ(commands::APPLICATION_BAUDRATE, c.rate) << c.hw;
        EXPECT_EQ(queue.try_take(), cmd::USBCONNECT);
        unit->unplug();
        unit->plug();
    }
}

// The default worker programs the embedded image and the window shows the
// success box with the image's version.
TEST_F(Worker, UpgradesTheUnitThroughTheWindow) {
    std::vector<QString> boxes;
    auto root = make_root_window(prog::hw, prog::ver);
    auto* app = new MyAppKavrinFirmwareUpgrade(root.get(), prog::hw, prog::ver, default_run(),
                                               [&](QWidget*, const QString&, const QString& text) {
                                                   boxes.push_back(text);
                                               });
    root->show();
    // The window's poll, every 0.1 s of the clock, as its timer would.
    for (int i = 0; i < 3000 && boxes.empty(); ++i) {
        app->process_queue();
        kavrin::sleep(0.1);
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].toStdString(),
              kavrin::format("Your Kavrin unit was successfully upgraded to version %d.", prog::ver));
    // The worker set the rate for its own run (the new application answered
    // at 115200, or the run would have failed); the window's thread keeps its own.
    EXPECT_EQ(commands::APPLICATION_BAUDRATE, commands::DEFAULT_APPLICATION_BAUDRATE);
    EXPECT_FALSE(root->isVisible());
    const auto flash = unit->flash();
    for (const auto& [address, bytes] : prog::prog()) {
        if (address < 0x0600 || address + bytes.size() > 0x10000) continue;  // bootloader, configuration
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), flash.begin() + address)) << std::hex << address;
    }
}

// Each fault that --simulate --sim-fault F gives the window's virtual unit
// reaches its box through the window and the program's worker: a failure
// box for a fault of the unit, the success box for a busy computer.
// (no-unit plugs nothing in: the window keeps waiting, as with no unit.)
TEST(WorkerFaults, EachSimulatedFaultReachesItsFailureBox) {
    const std::string disconnected =
        "Failed upgrading your Kavrin unit!!\n\nUSB cable was disconnected.\nPlease restart this program and try "
        "again.";
    const std::string failed =
        "Failed upgrading your Kavrin unit!!\nPlease disconnect the USB cable, restart this program and try again.";
    const std::string not_started = kavrin::format(
        "Your Kavrin unit was upgraded to version %d and the firmware was checked, but the unit did not start "
        "it.\n\nPlease unplug the unit and plug it in again to start it.",
        prog::ver);
    const std::string success = kavrin::format("Your Kavrin unit was successfully upgraded to version %d.", prog::ver);
    struct Box {
        std::string status, text, title = "ERROR";
    };
    const std::map<std::string, Box> boxes_by_fault = {
        {"no-bootloader", {STATUS_FAILED, failed}},      {"old-bootloader", {STATUS_FAILED, failed}},
        {"erase-refused", {STATUS_FAILED, failed}},      {"write-refused", {STATUS_FAILED, failed}},
        {"reply-lost", {STATUS_FAILED, failed}},         {"unplugged-erase", {STATUS_DISCONNECTED, disconnected}},
        {"unplugged-write", {STATUS_DISCONNECTED, disconnected}},
        {"start-refused", {STATUS_NOT_STARTED, not_started}},
        // A busy computer: the good unit is programmed all the same.
        {"late-unlock", {STATUS_SUCCESS, success, "Success"}},
        {"slow-reader", {STATUS_SUCCESS, success, "Success"}},
        // An application that writes nothing unasked still answers the start.
        {"silent-application", {STATUS_SUCCESS, success, "Success"}},
    };
    for (const auto& name : kavrin::sim::simulation_fault_names()) {
        if (!kavrin::sim::find_simulation_fault(name)->plugged_in) continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(boxes_by_fault.count(name)) << "a fault without its expected box";
        const auto& [status, text, title] = boxes_by_fault.at(name);
        kavrin::VirtualClock vclock;
        kavrin::ClockGuard guard{vclock};
        kavrin::ConsoleCapture console;
        auto unit = make_simulated_unit(name);
        kavrin::sim::install_usb_in_link(*unit);
        unit->plug();
        std::vector<std::pair<QString, QString>> boxes;
        auto root = make_root_window(prog::hw, prog::ver);
        auto* app = new MyAppKavrinFirmwareUpgrade(root.get(), prog::hw, prog::ver, default_run(),
                                                   [&](QWidget*, const QString& title, const QString& box_text) {
                                                       boxes.emplace_back(title, box_text);
                                                   });
        root->show();
        for (int i = 0; i < 3000 && boxes.empty(); ++i) {
            app->process_queue();
            kavrin::sleep(0.1);
        }
        // The worker ends before its unit and clock go.
        for (int i = 0; i < 3000 && ThreadedTask::running() > 0; ++i) kavrin::sleep(0.1);
        EXPECT_EQ(ThreadedTask::running(), 0);
        ASSERT_EQ(boxes.size(), 1u) << console.text();
        EXPECT_EQ(boxes[0].first.toStdString(), title);
        EXPECT_EQ(boxes[0].second.toStdString(), text);
        EXPECT_EQ(app->status_text().toStdString(), status);
        EXPECT_TRUE(console.contains(kavrin::format("Simulation: fault %s: ", name.c_str()))) << console.text();
        kavrin::sim::uninstall_from_link();
        commands::APPLICATION_BAUDRATE = commands::DEFAULT_APPLICATION_BAUDRATE;
    }
}
