// The hidapi layer on a fake hidapi: calls from several threads never meet
// inside the library, every handle opened is closed once and never used
// after, hid_exit runs at the end only when no handle is open, and a reader
// stuck in the library closes its own handle when it comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "communication/hidapi/hidapi_layers.h"
#include "fake_hidapi.h"
#include "util/sync.h"

using namespace kavrin;

namespace {

constexpr int VENDOR = 0x04d8, PRODUCT = 0x13a0;

std::vector<uint8_t> report() { return std::vector<uint8_t>(65, 0x20); }

// Real time: the fake stands for a library that blocks for real.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

}  // namespace

TEST(HidapiLayers, CallsOfManyThreadsNeverMeetInsideHidapi) {
    auto layer = hidapi_device_layer();
    auto api = hidapi_api();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto devices = layer->find_devices(VENDOR, PRODUCT);
                ASSERT_EQ(devices.size(), 4u);
                auto& device = devices[static_cast<size_t>(t)];
                device->open();
                for (int i = 0; i < 10; ++i) device->send_output_report(report());
                EXPECT_TRUE(device->is_plugged());
                device->close();
                // The plain calls, as the other bridge variant makes them.
                auto listed = api->enumerate(VENDOR, PRODUCT);
                ASSERT_TRUE(listed && listed->size() == 4u);
                HidApiDevice* handle = api->open_path((*listed)[static_cast<size_t>(t)].path);
                ASSERT_NE(handle, nullptr);
                uint8_t data[65] = {};
                EXPECT_EQ(api->write(handle, data, sizeof data), 65);
                (void)api->read_timeout(handle, data, 64, 1);
                (void)api->error(handle);
                api->close(handle);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(fake_hidapi::overlap) << "two hidapi calls ran at once";
    EXPECT_FALSE(fake_hidapi::used_after_close);
    EXPECT_EQ(fake_hidapi::closed, fake_hidapi::opened);
}

// A reader that stays in hid_read_timeout past the second close() waits
// for it closes the handle itself when it comes back, after its owner is
// gone, and never reads it again.
TEST(HidapiLayers, ReaderStuckInHidapiClosesItsHandleAfterItsOwnerIsGone) {
    const int opened_before = fake_hidapi::opened, closed_before = fake_hidapi::closed;
    const int reader_closed_before = fake_hidapi::closed_by_reader;
    auto devices = hidapi_device_layer()->find_devices(VENDOR, PRODUCT);
    ASSERT_FALSE(devices.empty());
    auto device = devices.front();
    devices.clear();
    device->set_raw_data_handler([](const std::vector<uint8_t>&) {});
    fake_hidapi::read_stays_ms = 60000;  // until let go below (a minute at most)
    device->open();
    ASSERT_TRUE(eventually([] { return fake_hidapi::reading > 0; })) << "the reader never went into hidapi";
    device->close();  // waits a second, then leaves the handle to the reader
    EXPECT_FALSE(device->is_opened());
    device.reset();   // the owner is gone while its reader is still inside
    fake_hidapi::read_stays_ms = 0;
    // The reader's close is its last call: any other close came before it.
    EXPECT_TRUE(eventually([&] { return fake_hidapi::closed_by_reader - reader_closed_before >= 1; }));
    EXPECT_EQ(fake_hidapi::opened - opened_before, 1);
    EXPECT_EQ(fake_hidapi::closed - closed_before, 1);
    EXPECT_FALSE(fake_hidapi::used_after_close);
}

// hid_exit frees what open handles use: it runs when the process ends with
// every handle closed (the plain calls' open_path included), and not while
// one is still open.
TEST(HidapiLayersDeathTest, HidExitOnlyWhenNoHandleIsOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto api = hidapi_api();
            auto listed = api->enumerate(VENDOR, PRODUCT);
            for (const auto& device : *listed) api->close(api->open_path(device.path));
            api->close(api->open(VENDOR, PRODUCT));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("fake hid_exit"));
    EXPECT_EXIT(
        {
            auto api = hidapi_api();
            api->close(api->open_path("fake0"));
            (void)api->open_path("fake1");  // left open
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("fake hid_exit")));
}
