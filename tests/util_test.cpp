// The shared helpers: clock, queue, console capture and the line between
// bridge and unit.
#include <gtest/gtest.h>

#include <thread>

#include "sim/uart.h"
#include "util/blocking_queue.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/console.h"

using namespace kavrin;

TEST(Clock, ScaledClockRunsFaster) {
    ScaledClock fast(100.0);
    ClockGuard guard(fast);
    double start = now();
    auto real_start = std::chrono::steady_clock::now();
    sleep(2.0);  // 20 ms of real time
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    EXPECT_GE(now() - start, 2.0);
    EXPECT_LT(real, 1.0);
}

TEST(BlockingQueue, TimedTakeWaitsThenGivesUp) {
    ScaledClock fast(50.0);
    ClockGuard guard(fast);
    BlockingQueue<int> q;
    double start = now();
    EXPECT_FALSE(q.take(0.5).has_value());
    EXPECT_GE(now() - start, 0.49);
    std::thread producer([&] { q.put(7); });
    auto v = q.take(1000.0);  // returns as soon as the item is there, however busy the machine
    producer.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
}

TEST(Console, CaptureAndFormat) {
    ConsoleCapture cap;
    out(format("Address 0x%06x len 0x%04x", 0x600, 1024));
    line(" done");
    EXPECT_EQ(cap.text(), "Address 0x000600 len 0x0400 done\n");
    EXPECT_EQ(sequence_form(Bytes{15, 0, 4}), "[15, 0, 4]");
    EXPECT_EQ(sequence_form(Bytes{}), "[]");
}

TEST(Uart, SameRatePassesOtherRateGarbles) {
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(sim::cross_rates(uint8_t(b), 250000, 250000), uint8_t(b));
        auto garbled = sim::cross_rates(uint8_t(b), 115200, 250000);
        if (garbled) { EXPECT_NE(*garbled, uint8_t(b)); }
        auto slow = sim::cross_rates(uint8_t(b), 4800, 115200);
        if (slow) { EXPECT_NE(*slow, uint8_t(b)); }
    }
}
