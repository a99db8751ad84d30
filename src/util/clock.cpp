#include "util/clock.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace kavrin {
namespace {

using steady = std::chrono::steady_clock;
const steady::time_point process_origin = steady::now();

std::chrono::nanoseconds to_ns(double seconds) {
    if (seconds <= 0) return std::chrono::nanoseconds(0);
    if (seconds > 1e9) return std::chrono::nanoseconds(static_cast<long long>(1e18));
    return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

WallClock wall_clock;
std::atomic<Clock*> current{&wall_clock};

// Plain values only: no thread_local with a destructor (the Windows build
// runs those on freed storage at a thread's end).
thread_local kavrin::source_location current_site{};
thread_local int exact_depth = 0;

}  // namespace

void set_wait_site(const kavrin::source_location& site) { current_site = site; }
const kavrin::source_location& wait_site() { return current_site; }

ExactWaits::ExactWaits() { ++exact_depth; }
ExactWaits::~ExactWaits() { --exact_depth; }
bool waits_exact() { return exact_depth > 0; }

bool Clock::wait(WaitPoint& point, double deadline, const std::function<void()>& unlock) {
    std::unique_lock lock(point.mutex);
    const auto seen = point.notifications;
    // The caller's lock goes only once ours is held: a notifier changes its
    // state under the caller's lock, then needs ours to notify.
    unlock();
    auto notified = [&] { return point.notifications != seen; };
    if (std::isinf(deadline)) {
        point.cv.wait(lock, notified);
        return true;
    }
    return point.cv.wait_for(lock, real_span(deadline - now()), notified);
}

void Clock::notify(WaitPoint& point, bool all) {
    {
        std::lock_guard lock(point.mutex);
        ++point.notifications;
    }
    if (all) {
        point.cv.notify_all();
    } else {
        point.cv.notify_one();
    }
}

double WallClock::now() const {
    return std::chrono::duration<double>(steady::now() - process_origin).count();
}
void WallClock::sleep(double seconds) { std::this_thread::sleep_for(to_ns(seconds)); }
std::chrono::nanoseconds WallClock::real_span(double seconds) const { return to_ns(seconds); }

ScaledClock::ScaledClock(double speed) : speed_(speed > 0 ? speed : 1.0), origin_(steady::now()) {}
double ScaledClock::now() const {
    return std::chrono::duration<double>(steady::now() - origin_).count() * speed_;
}
void ScaledClock::sleep(double seconds) { std::this_thread::sleep_for(real_span(seconds)); }
std::chrono::nanoseconds ScaledClock::real_span(double seconds) const { return to_ns(seconds / speed_); }

Clock& clock() { return *current.load(std::memory_order_acquire); }
void set_clock(Clock* c) { current.store(c ? c : &wall_clock, std::memory_order_release); }

}  // namespace kavrin
