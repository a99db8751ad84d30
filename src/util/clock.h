#pragma once
// Time source for the link, the transports and the virtual unit.
// Production runs on the wall clock. Tests, benchmarks and the fault
// campaign install the virtual clock (util/virtual_clock.h), on which time
// moves only while every thread that takes part waits on the clock, so the
// protocol's long waits cost no real time and a run repeats exactly.
//
// Every wait of the host and of the virtual unit goes through the clock:
// kavrin::sleep, CondVar, Mutex and Thread (util/sync.h) call the hooks below.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include "util/source_location.h"
#include <vector>

namespace kavrin {

inline constexpr double FOREVER = std::numeric_limits<double>::infinity();

// Where threads wait for a notification (one per condition variable). The
// wall clocks use the real condition variable; the virtual clock keeps its
// own list of waiters (guarded by the virtual clock).
struct WaitPoint {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned long long notifications = 0;
    std::vector<void*> virtual_waiters;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary, fixed origin.
    virtual double now() const = 0;
    virtual void sleep(double seconds) = 0;
    // Real time span that corresponds to `seconds` of this clock (time-outs
    // handed to the operating system).
    virtual std::chrono::nanoseconds real_span(double seconds) const = 0;

    // Blocks until `point` is notified or the clock reaches `deadline`
    // (FOREVER: no limit). `unlock` is called once the caller counts as
    // waiting, so a notification sent after it cannot be missed. True when
    // notified (or woken spuriously), false at the deadline.
    virtual bool wait(WaitPoint& point, double deadline, const std::function<void()>& unlock);
    virtual void notify(WaitPoint& point, bool all);

    // A thread that takes part in the clock: created by the caller (token
    // handed to the new thread), begun and finished on the new thread.
    virtual void* thread_created() { return nullptr; }
    virtual void thread_begins(void* /*token*/) {}
    virtual void thread_finished(void* /*token*/) {}
};

class WallClock final : public Clock {
public:
    double now() const override;
    void sleep(double seconds) override;
    std::chrono::nanoseconds real_span(double seconds) const override;
};

// Runs `speed` times faster than the wall clock: sleep(1.0) sleeps 1/speed s.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double speed);
    double now() const override;
    void sleep(double seconds) override;
    std::chrono::nanoseconds real_span(double seconds) const override;
    double speed() const { return speed_; }

private:
    double speed_;
    std::chrono::steady_clock::time_point origin_;
};

// The process-wide clock; the wall clock unless a test installed another.
Clock& clock();
// Installs `c` (nullptr restores the wall clock). Call only while no other
// thread uses the clock.
void set_clock(Clock* c);

// Where the calling thread waits next: the waiting primitives (sleep,
// CondVar, Mutex, Thread::join, BlockingQueue) note their caller's line, so
// that the virtual clock can name each thread's wait when none can wake.
void set_wait_site(const kavrin::source_location& site);
const kavrin::source_location& wait_site();

// The virtual world's own waits (the unit's flash and line, the bridge's
// USB frames) keep exact time even when they run on a host thread; every
// other wait of a host thread follows the virtual clock's host timing
// (timer granularity, scheduling delay). Nested scopes are fine.
class ExactWaits {
public:
    ExactWaits();
    ~ExactWaits();
    ExactWaits(const ExactWaits&) = delete;
    ExactWaits& operator=(const ExactWaits&) = delete;
};
// True inside an ExactWaits scope of the calling thread.
bool waits_exact();

// Shorthands used all over the code base.
inline double now() { return clock().now(); }
inline void sleep(double seconds, const kavrin::source_location& site = kavrin::source_location::current()) {
    set_wait_site(site);
    clock().sleep(seconds);
}

// Installs a clock for the lifetime of the guard (tests).
class ClockGuard {
public:
    explicit ClockGuard(Clock& c) { set_clock(&c); }
    ~ClockGuard() { set_clock(nullptr); }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
};

}  // namespace kavrin
