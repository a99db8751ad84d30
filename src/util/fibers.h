#pragma once
// Threads in a web page. The page has one thread, so every kavrin::Thread
// is a fiber, and the page's clock (PageClock) runs them one at a time: a
// fiber runs until it waits on the clock (kavrin::sleep, CondVar, Mutex,
// Thread::join), then the next ready one runs. When none is ready the
// scheduler gives the page back to the browser until the earliest deadline
// or until the page hands it an event (an input report, say), so a wait
// never freezes the page; while fibers stay ready it still gives the
// browser a turn at least every 50 ms of work. Time is the page's wall
// clock. The ready queue, the timers and the waiters are the scheduler
// core's (util/scheduler_core.h), as for the virtual clock.
//
// When every fiber waits without a time limit, the run is not over, and
// nothing the page could hand over is pending (no queued event, no poll
// timer, no real device that may send a report), none can ever wake: the
// page prints each fiber's wait site, as the virtual clock does, and stops.
//
// Per-worker state (util/worker_context.h) follows the fiber: the scheduler
// makes each fiber's context current while it runs.
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "util/clock.h"

namespace kavrin::web {

struct Runner;

// The fiber behind a kavrin::Thread; the std::thread operations it uses.
class FiberThread {
public:
    FiberThread() = default;
    template <typename F>
    explicit FiberThread(F body) : runner_(spawn(std::make_unique<BodyOf<F>>(std::move(body)))) {}
    FiberThread(FiberThread&&) noexcept = default;
    FiberThread& operator=(FiberThread&& other) noexcept {
        if (joinable()) std::terminate();
        runner_ = std::move(other.runner_);
        return *this;
    }
    ~FiberThread() {
        if (joinable()) std::terminate();
    }

    bool joinable() const { return runner_ != nullptr; }
    // Fibers share the page's one thread id.
    std::thread::id get_id() const { return {}; }
    // Waits (on the clock) until the body has returned.
    void join();
    void detach() { runner_.reset(); }

    struct Body {
        virtual ~Body() = default;
        virtual void run() = 0;
    };

private:
    template <typename F>
    struct BodyOf final : Body {
        explicit BodyOf(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    static std::shared_ptr<Runner> spawn(std::unique_ptr<Body> body);

    std::shared_ptr<Runner> runner_;
};

// The page's clock: wall time (performance.now), waits as fiber switches.
class PageClock final : public Clock {
public:
    double now() const override;
    void sleep(double seconds) override;
    std::chrono::nanoseconds real_span(double seconds) const override;
    bool wait(WaitPoint& point, double deadline, const std::function<void()>& unlock) override;
    void notify(WaitPoint& point, bool all) override;
};

// Virtual time (the page's tests): time moves only while every fiber waits,
// jumping to the earliest deadline once the page has had its turn and
// handed over nothing; so a run's outcome does not depend on how fast the
// browser runs. Set before the first fiber runs.
void set_virtual_time(bool on);

// Asked whenever every fiber waits: true when nothing is left to do (the
// run is over). On virtual time, time then stands still and the page rests
// until it hands over an event, instead of jumping from timer to timer; on
// either clock, fibers that wait without a time limit then rest rather than
// count as stuck.
void set_rest_check(std::function<bool()> check);

// Called by the scheduler before each choice of the next fiber, outside any
// fiber: takes what the page handed over (input reports and the like) and
// notifies their waiters. It must not wait.
void set_event_pump(std::function<void()> pump);

// Runs the fibers for as long as the page lives; never returns. Call once,
// from main, after starting the first kavrin::Thread.
[[noreturn]] void run_scheduler();

// True while a fiber runs (false in the scheduler itself).
bool in_fiber();

}  // namespace kavrin::web
