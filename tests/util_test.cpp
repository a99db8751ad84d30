// The shared helpers: clock, queue, console capture and the line between
// bridge and unit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/uart.h"
#include "util/blocking_queue.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/virtual_clock.h"
#include "util/console.h"
#include "util/utf8_path.h"
#include "util/worker_context.h"

using namespace kavrin;

TEST(Clock, ScaledClockRunsFaster) {
    ScaledClock fast(1000.0);
    ClockGuard guard(fast);
    double start = now();
    auto real_start = std::chrono::steady_clock::now();
    sleep(100.0);  // 0.1 s of real time
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    EXPECT_GE(now() - start, 100.0);
    // Unscaled it would take 100 s: the margin is wide enough for any load.
    EXPECT_LT(real, 50.0);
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

// ---- the virtual clock ----------------------------------------------------------

TEST(VirtualClock, TimeJumpsOnlyWhenEveryThreadWaits) {
    VirtualClock virtual_clock;
    ClockGuard guard(virtual_clock);
    std::vector<std::string> order;
    BlockingQueue<int> queue;
    Thread sleeper([&] {
        sleep(10.0);  // no real time passes
        order.push_back("sleeper at " + std::to_string(static_cast<int>(now())));
        queue.put(1);
    });
    // The test itself takes part: until it waits, time stands still.
    EXPECT_EQ(now(), 0.0);
    auto item = queue.take(60.0);
    order.push_back("taker at " + std::to_string(static_cast<int>(now())));
    sleeper.join();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"sleeper at 10", "taker at 10"}));
    // A take that nobody serves ends at its deadline, exactly.
    double start = now();
    EXPECT_FALSE(queue.take(0.25).has_value());
    EXPECT_DOUBLE_EQ(now() - start, 0.25);
}

// A thread that waits up to 100 s for a flag and notes when it woke.
struct FlagWaiter {
    Mutex mutex;
    CondVar cv;
    bool flag = false;
    double woke_at = -1;
    Thread thread{[this] {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 100.0, [this] { return flag; });
        woke_at = now();
    }};
    void raise() {
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        cv.notify_one();
    }
};

TEST(VirtualClock, NotifiedWaiterRunsBeforeTimeMoves) {
    VirtualClock virtual_clock;
    ClockGuard guard(virtual_clock);
    FlagWaiter waiter;
    sleep(1.0);
    waiter.raise();
    sleep(5.0);  // the waiter ran at 1.0, before time moved on
    waiter.thread.join();
    EXPECT_DOUBLE_EQ(waiter.woke_at, 1.0);
}

TEST(VirtualClock, MutexHeldAcrossSleepAndBoundedJoin) {
    VirtualClock virtual_clock;
    ClockGuard guard(virtual_clock);
    Mutex mutex;
    Thread holder([&] {
        std::lock_guard lock(mutex);
        sleep(2.0);
    });
    sleep(0.5);
    {
        std::lock_guard lock(mutex);  // waits on the clock for the holder's sleep
        EXPECT_DOUBLE_EQ(now(), 2.0);
    }
    holder.join();
    Thread stuck([] { sleep(30.0); });
    EXPECT_FALSE(stuck.join_for(1.0));
    EXPECT_DOUBLE_EQ(now(), 3.0);
    stuck.join();
    EXPECT_DOUBLE_EQ(now(), 32.0);
}

namespace {
// Three threads that talk through queues at staggered times.
uint64_t ping_pong_digest() {
    VirtualClock virtual_clock;
    ClockGuard guard(virtual_clock);
    BlockingQueue<int> a, b;
    Thread left([&] {
        for (int i = 0; i < 50; ++i) {
            a.put(i);
            b.take(1.0);
        }
    });
    Thread right([&] {
        for (int i = 0; i < 50; ++i) {
            if (a.take(1.0)) sleep(0.001 * (i % 7));
            b.put(i);
        }
    });
    sleep(0.3);
    left.join();
    right.join();
    return virtual_clock.digest();
}
}  // namespace

TEST(VirtualClock, SameProgramSameDigest) {
    uint64_t first = ping_pong_digest();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ping_pong_digest(), first);
}

TEST(VirtualClock, WatchingThreadWaitsWithoutHoldingTimeBack) {
    VirtualClock virtual_clock(VirtualClock::Caller::Watches);
    ClockGuard guard(virtual_clock);
    BlockingQueue<int> queue;
    Thread worker([&] {
        sleep(100.0);
        queue.put(1);
    });
    // This thread does not take part: the worker's 100 s pass at once.
    EXPECT_TRUE(queue.take(1000.0).has_value());
    EXPECT_DOUBLE_EQ(now(), 100.0);
    worker.join();
}

// Per-worker state lives in the worker's context: each thread its own, gone
// before the thread ends; a scheduler that swaps contexts on one thread
// swaps the state with them.
namespace {
struct Tally {
    int value = 0;
    std::atomic<int>* destroyed = nullptr;
    ~Tally() {
        if (destroyed) ++*destroyed;
    }
};
}  // namespace

TEST(WorkerContext, EachWorkerHasItsOwnStateGoneBeforeTheThreadEnds) {
    VirtualClock virtual_clock;
    ClockGuard guard(virtual_clock);
    std::atomic<int> destroyed{0};
    worker_state<Tally>().value = 99;  // the calling thread's, untouched by the workers
    std::vector<int> seen(2, -1);
    std::vector<Thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([&, i] {
            Tally& mine = worker_state<Tally>();
            seen[i] = mine.value;  // fresh: 0
            mine.value = i + 1;
            mine.destroyed = &destroyed;
            ConsoleTag tag("[" + std::to_string(i) + "] ");
            out("begun ");
            sleep(0.01);
            EXPECT_EQ(worker_state<Tally>().value, i + 1);
            out("ended");  // the tag's end completes the line
        });
    for (auto& w : workers) w.join();
    // Thread::join returns only after the body and its context are gone.
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(seen, (std::vector<int>{0, 0}));
    EXPECT_EQ(worker_state<Tally>().value, 99);
    worker_state<Tally>().value = 0;
}

TEST(WorkerContext, SwappedContextsKeepTheirOwnStateAndTag) {
    ConsoleCapture capture;
    std::atomic<int> destroyed{0};
    {
        WorkerContext a;  // current from here
        worker_state<Tally>().value = 1;
        worker_state<Tally>().destroyed = &destroyed;
        ConsoleTag tag_a("[a] ");
        out("from a ");
        WorkerContext* was = WorkerContext::swap_current(nullptr);  // the process's context
        EXPECT_EQ(was, &a);
        EXPECT_EQ(console_tag(), "");
        {
            WorkerContext b;
            EXPECT_EQ(worker_state<Tally>().value, 0);
            ConsoleTag tag_b("[b] ");
            out("from b\n");
            WorkerContext::swap_current(&a);
            EXPECT_EQ(worker_state<Tally>().value, 1);
            EXPECT_EQ(console_tag(), "[a] ");
            out("again\n");
            WorkerContext::swap_current(&b);
        }
        WorkerContext::swap_current(&a);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(capture.text(), "[b] from b\n[a] from a again\n");
}

// An empty tag gathers a worker's lines whole, with nothing in front: a
// line written meanwhile by another thread (a window's) goes before the
// worker's begun line instead of into it.
TEST(ConsoleTagTest, AnEmptyTagKeepsAWorkersLinesWhole) {
    ConsoleCapture capture;
    {
        WorkerContext worker;
        ConsoleTag whole_lines("");
        EXPECT_EQ(console_tag(), "");
        out("cmd_write_flash: 0x001200 0x0400 ");
        WorkerContext* was = WorkerContext::swap_current(nullptr);  // the window's thread, say
        line("The window was closed during the run.");
        WorkerContext::swap_current(was);
        out("OK\n");
        out("begun, never ended");
    }
    EXPECT_EQ(capture.text(),
              "The window was closed during the run.\ncmd_write_flash: 0x001200 0x0400 OK\nbegun, never ended\n");
}

// File names are UTF-8 on every system: a path built from one names the
// same file, and tells the same text back.
TEST(Utf8Path, NamesBeyondAsciiRoundTrip) {
    for (const std::string name : {"merged.hex", "ü/merged.hex", "тест/测试.hex"}) {
        const auto path = utf8_path(name);
        EXPECT_EQ(utf8_text(path), name);
#ifndef _WIN32
        EXPECT_EQ(path.native(), name);
#endif
    }
#ifdef _WIN32
    EXPECT_EQ(utf8_path("\xC3\xBC").wstring(), std::wstring(L"\u00FC"));
#endif
}

// A thread the project did not start (a library's reader, say) that reaches
// for worker state without a context of its own would share main's without
// a lock: debug builds stop there, naming the fault.
TEST(WorkerContextDeathTest, AThreadWithoutAContextStopsDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds share the process's context";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            worker_state<Tally>().value = 1;  // main owns the process's context
            std::thread([] { worker_state<Tally>().value = 2; }).join();
        },
        "no worker context of its own");
    // With a context of its own the same thread is fine.
    std::thread([] {
        WorkerContext own;
        worker_state<Tally>().value = 2;
    }).join();
#endif
}

// A console that does not take its lines never holds up the writing thread:
// what fits is queued and written in order once the console takes it again,
// what does not is counted and said where it was lost.
TEST(Console, StalledConsoleLosesLinesCountedNeverWaitedFor) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
    std::string written;
    set_console_sink([&](std::string_view text) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });  // stalled until the test opens it
        written.append(text);
    });
    out("first\n");
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });  // the writer is stuck in "first"
    }
    const std::string line_of_kb(1023, 'x');
    const size_t fitting = CONSOLE_QUEUE_BYTES / 1024;
    for (size_t i = 0; i < fitting + 7; ++i) line(line_of_kb);  // returns although nothing is written
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    set_console_sink(nullptr);  // writes what is queued to the stalled sink first
    std::string expected = "first\n";
    for (size_t i = 0; i < fitting; ++i) expected += line_of_kb + "\n";
    expected += "\n7 console lines lost: the console did not take them in time\n";
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << written.substr(written.size() > 200 ? written.size() - 200 : 0);
}

// Host timing: the host's timed waits end on the system timer's ticks, or a
// scheduling delay later; a notification still wakes at once (coarse) or
// within the delay (jitter); the virtual world's own waits stay exact.
TEST(VirtualClock, HostTimingModes) {
    struct Case {
        VirtualClock::HostTiming timing;
        double sleep_ends_lo, sleep_ends_hi;  // sleep(0.001) from 0.020
        double notified_lo, notified_hi;      // notified at 0.100
    };
    const double tick = VirtualClock::TIMER_TICK, delay = VirtualClock::MAX_SCHEDULING_DELAY;
    const Case cases[] = {
        {VirtualClock::HostTiming::Exact, 0.021, 0.021, 0.100, 0.100},
        {VirtualClock::HostTiming::Coarse, 2 * tick, 2 * tick, 0.100, 0.100},
        {VirtualClock::HostTiming::Jitter, 0.021, 0.021 + delay, 0.100, 0.100 + delay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VirtualClock::to_string(c.timing));
        VirtualClock virtual_clock;
        ClockGuard guard(virtual_clock);
        virtual_clock.set_host_timing(c.timing, 42);
        {
            ExactWaits exact;
            sleep(0.020);
        }
        const double from = now();
        sleep(0.001);
        const double slept_to = now();
        EXPECT_GE(slept_to, from + 0.001);
        EXPECT_GE(slept_to, c.sleep_ends_lo - 1e-12);
        EXPECT_LE(slept_to, c.sleep_ends_hi + 1e-12);
        {
            ExactWaits exact;  // the world's own wait
            const double at = now();
            sleep(0.001);
            EXPECT_DOUBLE_EQ(now(), at + 0.001);
        }
        FlagWaiter waiter;
        {
            ExactWaits exact;
            sleep(0.100 - now());
        }
        waiter.raise();
        waiter.thread.join();
        EXPECT_GE(waiter.woke_at, c.notified_lo - 1e-12);
        EXPECT_LE(waiter.woke_at, c.notified_hi + 1e-12);
    }
}

// A deadline a hair past a timer tick ends on the next tick, never on the
// tick before it (which would leave the waiter waiting at the same time for
// ever).
TEST(VirtualClock, CoarseTimingEndsEveryWaitAtOrAfterItsDeadline) {
    VirtualClock virtual_clock;
    ClockGuard guard(virtual_clock);
    virtual_clock.set_host_timing(VirtualClock::HostTiming::Coarse);
    {
        ExactWaits exact;
        sleep(580 * VirtualClock::TIMER_TICK);
    }
    BlockingQueue<int> queue;
    for (double ahead : {1e-12, 1e-9, 1e-6, VirtualClock::TIMER_TICK}) {
        const double start = now();
        EXPECT_FALSE(queue.take(ahead).has_value());
        EXPECT_GE(now(), start + ahead);
        EXPECT_LE(now(), start + ahead + VirtualClock::TIMER_TICK);
    }
}

TEST(VirtualClock, HostTimingByName) {
    VirtualClock::HostTiming timing{};
    uint64_t seed = 0;
    EXPECT_TRUE(VirtualClock::parse_host_timing("jitter:77", timing, seed));
    EXPECT_EQ(timing, VirtualClock::HostTiming::Jitter);
    EXPECT_EQ(seed, 77u);
    EXPECT_TRUE(VirtualClock::parse_host_timing("coarse", timing, seed));
    EXPECT_EQ(timing, VirtualClock::HostTiming::Coarse);
    for (const char* bad : {"", "slow", "jitter:", "jitter:x1", "exactly"}) {
        EXPECT_FALSE(VirtualClock::parse_host_timing(bad, timing, seed)) << bad;
    }
}

// A watching thread's waits do not enter the digest: the same program gives
// the same digest whether or not a watcher happened to wait meanwhile.
TEST(VirtualClock, WatchingThreadLeavesTheDigestAlone) {
    auto digest = [](bool watcher) {
        VirtualClock virtual_clock;
        ClockGuard guard(virtual_clock);
        BlockingQueue<int> queue;
        Thread worker([&] {
            for (int i = 0; i < 20; ++i) {
                sleep(0.01);
                queue.put(i);
            }
        });
        std::atomic<bool> watched{false};
        std::thread outside;
        if (watcher) outside = std::thread([&] {
            sleep(0.05);
            watched = true;
        });
        for (int i = 0; i < 20; ++i) queue.take(1.0);
        worker.join();
        const uint64_t seen = virtual_clock.digest();
        // The watcher may still be inside its wait (its thread may even have
        // started late): it ends on the clock, not in a real join that would
        // hold the baton while the watcher needs time to move.
        while (watcher && !watched) sleep(0.01);
        if (outside.joinable()) outside.join();
        return seen;
    };
    const uint64_t alone = digest(false);
    EXPECT_EQ(digest(true), alone);
    EXPECT_EQ(digest(true), alone);
}

// Every thread waits for ever: the program ends at once and names each
// thread's wait, instead of hanging until the test's time-out.
#if defined(_WIN32)
// GoogleTest's simple regular expressions on Windows have no groups or
// alternatives, and "." does not cross a line end.
constexpr const char* NO_THREAD_CAN_WAKE = "every thread waits without a time limit";
#else
constexpr const char* NO_THREAD_CAN_WAKE =
    "every thread waits without a time limit(.|\n)*thread 0 \\(the clock's maker\\) waits at "
    ".*util_test.cpp(.|\n)*thread 1 waits at .*util_test.cpp";
#endif
TEST(VirtualClockDeathTest, NoThreadCanEverWake) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            VirtualClock virtual_clock;
            ClockGuard guard(virtual_clock);
            BlockingQueue<int> never;
            Thread worker([&] { never.take(FOREVER); });
            worker.join();
        },
        NO_THREAD_CAN_WAKE);
}

// A std::mutex held across a clock wait: the thread that wants it blocks
// outside the clock while holding the baton. The watchdog (on in debug
// builds) names the threads and ends the program instead of a silent hang.
TEST(VirtualClockDeathTest, StdMutexHeldAcrossAClockWait) {
#if !defined(__linux__)
    GTEST_SKIP() << "the watchdog reads a thread's processor time, which it does on Linux";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("KAVRIN_VCLOCK_WATCHDOG", "1", 1);
            VirtualClock virtual_clock;
            ClockGuard guard(virtual_clock);
            std::mutex plain;
            Thread holder([&] {
                std::lock_guard lock(plain);
                sleep(1.0);
            });
            sleep(0.5);
            { std::lock_guard lock(plain); }
            holder.join();
        },
        "blocked outside the clock(.|\n)*holds the baton; it last waited at .*util_test.cpp");
#endif
}
