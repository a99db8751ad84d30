#pragma once
// The virtual clock of tests, benchmarks and the fault campaign.
//
// The threads that take part (the thread that made the clock, unless told
// otherwise, and every kavrin::Thread started while it is installed) run one
// at a time, handing a baton on whenever one waits on the clock. When none
// is ready to run, time jumps to the earliest deadline. So:
// - time moves only while every taking-part thread waits on the clock;
// - a notification makes its waiter ready before time may move again;
// - the same program with the same inputs runs the same sequence of events,
//   whatever the machine's load; digest() fingerprints that sequence.
// The ready queue, the timers, the waiters and the time jumps are the
// scheduler core's (util/scheduler_core.h), under the clock's mutex.
// Threads that do not take part (the window's event loop, for one) run
// freely; when one of them waits on the clock it joins in for that wait.
//
// A taking-part thread must not block outside the clock on something that
// another taking-part thread provides (a std::mutex held across a clock
// wait, a real sleep): use kavrin::Mutex and kavrin::sleep instead.
//
// Faults of the program it runs, caught at once:
// - when every taking-part thread waits without a time limit and no thread
//   can wake one, it prints each thread's wait site and ends the program;
// - a thread that holds the baton but blocks outside the clock (a
//   std::mutex another thread holds across a clock wait) is caught by a
//   watchdog in debug builds (or with KAVRIN_VCLOCK_WATCHDOG=1), which
//   prints the same and ends the program.
//
// Host timing: the host's waits on a real system end later than asked.
// Coarse rounds every timed wait of a host thread up to the system timer's
// 15.625 ms ticks (Windows' default); Jitter adds a scheduling delay of
// 0..5 ms, drawn per wait from a seed, to every wake-up of a host thread.
// Waits inside an ExactWaits scope (the virtual unit's own) keep exact
// time. KAVRIN_HOST_TIMING=exact|coarse|jitter[:SEED] sets the default.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "util/clock.h"
#include "util/scheduler_core.h"

namespace kavrin {

class VirtualClock final : public Clock {
public:
    enum class Caller { TakesPart, Watches };
    enum class HostTiming { Exact, Coarse, Jitter };
    static constexpr double TIMER_TICK = 0.015625;
    static constexpr double MAX_SCHEDULING_DELAY = 0.005;
    explicit VirtualClock(Caller caller = Caller::TakesPart);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    double now() const override;
    void sleep(double seconds) override;
    std::chrono::nanoseconds real_span(double seconds) const override;
    bool wait(WaitPoint& point, double deadline, const std::function<void()>& unlock) override;
    void notify(WaitPoint& point, bool all) override;
    void* thread_created() override;
    void thread_begins(void* token) override;
    void thread_finished(void* token) override;

    // Fingerprint of the sequence of hand-overs so far: which thread ran
    // at which time, in order.
    uint64_t digest() const;
    // Hand-overs so far (the events of the run).
    uint64_t events() const;
    // Threads that take part and have not finished.
    int threads() const;

    void set_host_timing(HostTiming timing, uint64_t seed = 1);
    HostTiming host_timing() const;
    // "exact", "coarse" or "jitter".
    static const char* to_string(HostTiming timing);
    // From "exact", "coarse", "jitter" or "jitter:SEED"; false when unknown.
    static bool parse_host_timing(const std::string& text, HostTiming& timing, uint64_t& seed);

    struct Runner;

private:
    Runner* self() const;
    void hand_on(std::unique_lock<std::mutex>& lock);
    void give(Runner* runner);
    void await_baton(std::unique_lock<std::mutex>& lock, Runner* runner);
    [[noreturn]] void stuck(const char* why);
    void watchdog();

    mutable std::mutex mutex_;
    SchedulerCore core_;  // its tasks are the taking-part threads that have begun
    Runner* holder_ = nullptr;
    uint64_t digest_ = 1469598103934665603ull;
    uint64_t events_ = 0;
    int threads_ = 0;
    Runner* own_ = nullptr;  // the making thread, when it takes part
    int watchers_waiting_ = 0;
    HostTiming host_timing_ = HostTiming::Exact;
    std::mt19937_64 jitter_;
    std::condition_variable watchdog_cv_;
    bool closing_ = false;
    std::thread watchdog_;
};

}  // namespace kavrin
