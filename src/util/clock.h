#pragma once
// Time source for the link, the transports and the virtual unit.
// Production runs on the wall clock; tests install a faster clock so that
// the long waits of the protocol (6 s listening windows, endless retries)
// cost a fraction of the time.
#include <chrono>

namespace kavrin {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary, fixed origin.
    virtual double now() const = 0;
    virtual void sleep(double seconds) = 0;
    // Real time span that corresponds to `seconds` of this clock; used for
    // timed waits on condition variables.
    virtual std::chrono::nanoseconds real_span(double seconds) const = 0;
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

// Shorthands used all over the code base.
inline double now() { return clock().now(); }
inline void sleep(double seconds) { clock().sleep(seconds); }

// Installs a clock for the lifetime of the guard (tests).
class ClockGuard {
public:
    explicit ClockGuard(Clock& c) { set_clock(&c); }
    ~ClockGuard() { set_clock(nullptr); }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
};

}  // namespace kavrin
