// One upgrade as the program runs it: the programming run on a worker thread,
// the window's side taking one status code per 100 ms tick without waiting,
// the link's receive thread and the virtual unit's threads in between.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootloader/devtools/program_unit.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/image/image_check.h"
#include "bootloader/run/program_run.h"
#include "sim/virtual_unit.h"
#include "upgrade/threaded_task.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

namespace {

using kavrin::sim::UnitMode;
using kavrin::sim::VirtualUnit;

// A small gap-free image for the default unit (model 5047, revision 1).
kavrin::ImageTable small_image(uint8_t seed) {
    kavrin::ImageTable table;
    for (uint32_t at = commands::APP_START; at < commands::APP_START + 3000; at += 16) {
        kavrin::Bytes row(16);
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(at + i * seed);
        table[at] = row;
    }
    auto& head = table[commands::APP_START];
    head[0] = 0xEF;
    head[1] = 0x04;
    head[4] = 47;
    head[5] = 1;
    return table;
}

class WorkerQueue : public ::testing::Test {
protected:
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    kavrin::ConsoleCapture console;
    VirtualUnit unit;

    void SetUp() override {
        kavrin::sim::install_usb_in_link(unit);
        unit.plug();
    }
    void TearDown() override {
        kavrin::sim::uninstall_from_link();
        if (HasFailure()) std::fputs(console.text().c_str(), stderr);
    }

    // Starts a worker with `table` and polls its queue as the window does,
    // until the final code; returns every code taken.
    std::vector<std::string> upgrade(const kavrin::ImageTable& table) {
        auto queue = std::make_shared<cmd::StatusQueue>();
        kavrin_upgrade::ThreadedTask task(queue, [&table](cmd::StatusQueue& q) {
            return commands::program_unit(std::cref(table), false, &q, true, 115200);
        });
        task.start();
        std::vector<std::string> codes;
        for (int tick = 0; tick < 3000; ++tick) {
            kavrin::sleep(0.1);
            if (auto code = queue->take(0)) {
                codes.push_back(*code);
                if (*code == cmd::SUCCESS || *code == cmd::ERROR) break;
            }
        }
        // Let the worker end before the unit goes away.
        for (int i = 0; i < 500 && kavrin_upgrade::ThreadedTask::running() > 0; ++i) kavrin::sleep(0.01);
        return codes;
    }

    bool holds(const kavrin::ImageTable& table) {
        auto [memory, appsize] = commands::convert_dict_to_memory(table);
        const auto flash = unit.flash();
        return std::equal(memory.begin() + commands::APP_START,
                          memory.begin() + commands::last_erase_address(appsize),
                          flash.begin() + commands::APP_START);
    }
};

using Codes = std::vector<std::string>;

}  // namespace

TEST_F(WorkerQueue, UpgradeOnTheWorkerReachesTheWindowInOrder) {
    const auto image = small_image(3);
    EXPECT_EQ(upgrade(image), (Codes{cmd::USBCONNECT, cmd::SUCCESS}));
    EXPECT_TRUE(holds(image));
    EXPECT_TRUE(unit.firmware().wait_for_mode(UnitMode::Application, 5.0));
}

// The cable comes out in the middle of the writes: the window hears of it,
// and once the unit is back the next worker programs it.
TEST_F(WorkerQueue, UnplugDuringTheWritesThenTheNextWorkerProgramsTheUnit) {
    const auto image = small_image(5);
    unit.unplug_on_request(4, 2);
    EXPECT_EQ(upgrade(image), (Codes{cmd::USBCONNECT, cmd::USBDISCONNECT, cmd::ERROR}));
    EXPECT_FALSE(holds(image));

    unit.clear_faults();
    unit.plug();
    EXPECT_EQ(upgrade(image), (Codes{cmd::USBCONNECT, cmd::SUCCESS}));
    EXPECT_TRUE(holds(image));
}
