#include "util/fibers.h"

#include "util/scheduler_core.h"
#include "util/worker_context.h"

#include <emscripten.h>
#include <emscripten/fiber.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

namespace kavrin::web {

// Rests in the browser for up to `ms` milliseconds (negative: until an
// event), or less when the page hands over an event meanwhile.
EM_ASYNC_JS(void, kv_idle, (double ms), { await Module.kv.idle(ms); });
// One whole turn of the page's event loop, whatever it hands over.
EM_ASYNC_JS(void, kv_turn, (), { await Module.kv.turn(); });
// The longest stretch of the page's work without a turn of the browser so
// far, and the longest that one fiber ran without waiting (which no turn
// can cut), in milliseconds (the page's benchmark prints them).
EM_JS(void, kv_longest_stretch, (double ms, double fiber_ms), { Module.kv.longestStretch(ms, fiber_ms); });
// True while the page may still hand over an event by itself: one queued,
// the poll timer armed, or a real device that may send input reports.
EM_JS(int, kv_pending, (), { return Module.kv.pending() ? 1 : 0; });

namespace {

// Enough for the deepest call chain of the run and the virtual unit; the
// second stack holds the call chain of a fiber while it is switched out.
constexpr size_t C_STACK = 512 * 1024;
constexpr size_t SWITCH_STACK = 128 * 1024;

}  // namespace

// A fiber's stack must be 16-byte aligned: the compiler finds stack slots
// by masking the stack pointer, so a stack on an 8-byte boundary would make
// neighbouring slots overlap (and, for one, print wrong digits).
struct AlignedStack {
    explicit AlignedStack(size_t bytes) : size(bytes), data(static_cast<char*>(std::aligned_alloc(16, bytes))) {
        if (!data) throw std::bad_alloc();
    }
    ~AlignedStack() { std::free(data); }
    AlignedStack(const AlignedStack&) = delete;
    AlignedStack& operator=(const AlignedStack&) = delete;
    size_t size;
    char* data;
};

struct Runner : SchedulerCore::Task {
    emscripten_fiber_t fiber{};
    AlignedStack c_stack{C_STACK};
    AlignedStack switch_stack{SWITCH_STACK};
    std::unique_ptr<FiberThread::Body> body;
    bool finished = false;
    WaitPoint end_point;  // notified when the body has returned
    // The fiber's current per-worker context while it is switched out.
    WorkerContext* context = nullptr;
};

namespace {

// Fibers that stay ready still give the browser a turn once this much of
// the page's work has passed since its last one, well under 50 ms: a
// fiber's own run and the page's events come on top before the next look.
constexpr double TURN_AFTER_MS = 10;

// The scheduler core (util/scheduler_core.h) keeps the ready queue, the
// timers and the waiters; this drives it with fibers on the page's one
// thread.
struct Scheduler {
    emscripten_fiber_t main_fiber{};
    AlignedStack main_switch_stack{SWITCH_STACK};
    bool started = false;
    SchedulerCore core;  // on virtual time, its time is the page's
    Runner* current = nullptr;
    std::vector<std::shared_ptr<Runner>> all;  // every fiber until its body has returned
    std::function<void()> pump;
    std::function<bool()> rest_check;
    bool virtual_time = false;
    // When the page last came back from the browser, and the longest
    // stretch of work between two of its turns (milliseconds).
    double back_at = 0;
    double longest = 0;
    double longest_fiber = 0;

    void init() {
        if (started) return;
        started = true;
        emscripten_fiber_init_from_current_context(&main_fiber, main_switch_stack.data, main_switch_stack.size);
    }

    bool wait(WaitPoint* point, double deadline, const std::function<void()>& unlock) {
        Runner* self = current;
        if (!self) {
            // Outside any fiber (the scheduler, or main before it runs)
            // nothing may wait: nothing else could run meanwhile.
            std::fputs("PageClock: a wait outside a fiber\n", stderr);
            std::terminate();
        }
        core.wait(self, point, deadline, wait_site());
        if (unlock) unlock();
        // The fiber gives the page to the scheduler until it is ready again.
        emscripten_fiber_swap(&self->fiber, &main_fiber);
        return core.resumed(self);
    }

    static void entry(void* arg) {
        auto* r = static_cast<Runner*>(arg);
        try {
            r->body->run();
        } catch (...) {
            // A thread whose body throws ends the process, as std::thread does.
            std::fputs("PageClock: a thread ended with an exception\n", stderr);
            std::terminate();
        }
        r->body.reset();
        r->finished = true;
        auto& s = instance();
        s.core.notify(r->end_point, true);
        // A fiber's entry never returns: it leaves for good.
        emscripten_fiber_swap(&r->fiber, &s.main_fiber);
        std::terminate();
    }

    std::shared_ptr<Runner> spawn(std::unique_ptr<FiberThread::Body> body) {
        init();
        auto r = std::make_shared<Runner>();
        r->body = std::move(body);
        emscripten_fiber_init(&r->fiber, &Scheduler::entry, r.get(), r->c_stack.data, r->c_stack.size,
                              r->switch_stack.data, r->switch_stack.size);
        r->id = core.number();
        core.enter(r.get());
        all.push_back(r);
        core.push_ready(r.get());
        return r;
    }

    void run_fiber(Runner* r) {
        current = r;
        // Each fiber sees its own per-worker context.
        WorkerContext::swap_current(r->context);
        const double from = emscripten_get_now();
        emscripten_fiber_swap(&main_fiber, &r->fiber);
        longest_fiber = std::max(longest_fiber, emscripten_get_now() - from);
        r->context = WorkerContext::swap_current(nullptr);
        current = nullptr;
        if (r->finished) {
            core.leave(r);
            // Its stack is no longer in use: the last owner may free it.
            all.erase(std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.get() == r; }));
        }
    }

    // Gives the browser a turn: one (ms is NaN), or a rest of up to `ms`
    // milliseconds (negative: until an event).
    void browser(double ms) {
        const double stretch = emscripten_get_now() - back_at;
        if (stretch > longest) {
            longest = stretch;
            kv_longest_stretch(longest, longest_fiber);
        }
        if (std::isnan(ms)) {
            kv_turn();
        } else {
            kv_idle(ms);
        }
        back_at = emscripten_get_now();
    }

    // Every fiber waits without a time limit, the page has had its turn and
    // handed over nothing, the run is not over, and nothing the page could
    // hand over is pending: none can ever wake. Said as the virtual clock
    // says it, and the page stops (it shows that it did).
    [[noreturn]] void stuck() {
        std::fputs(core.stuck_report("PageClock", "every thread waits without a time limit; none can ever wake",
                                     nullptr)
                       .c_str(),
                   stderr);
        std::fflush(stderr);
        std::abort();
    }

    // True when every fiber waits without a time limit while the run goes
    // on and the page has nothing pending that could wake one.
    bool none_can_wake(double next, bool resting) const {
        return next == FOREVER && !resting && !all.empty() && !kv_pending();
    }

    [[noreturn]] void run() {
        init();
        Clock& clock = kavrin::clock();
        bool page_had_turn = false;
        back_at = emscripten_get_now();
        for (;;) {
            if (pump) pump();
            core.advance(clock.now());
            if (auto* r = static_cast<Runner*>(core.pop_ready())) {
                page_had_turn = false;
                run_fiber(r);
                if (emscripten_get_now() - back_at >= TURN_AFTER_MS) browser(NAN);
                continue;
            }
            const double next = core.earliest();
            const bool resting = rest_check && rest_check();
            if (virtual_time) {
                // The page first gets a turn (its promises may hand over
                // events); when it handed over nothing, time jumps.
                if (!page_had_turn) {
                    page_had_turn = true;
                    browser(NAN);
                    continue;
                }
                if (next != FOREVER && !resting) {
                    core.advance(next);
                    continue;
                }
                if (none_can_wake(next, resting)) stuck();
                browser(-1);
                page_had_turn = false;
                continue;
            }
            if (none_can_wake(next, resting)) {
                if (!page_had_turn) {
                    page_had_turn = true;
                    browser(NAN);
                    continue;
                }
                stuck();
            }
            double ms = -1;
            if (next != FOREVER) ms = std::max(0.0, (next - clock.now()) * 1000.0);
            browser(ms);
        }
    }

    static Scheduler& instance() {
        static Scheduler s;
        return s;
    }
};

}  // namespace

std::shared_ptr<Runner> FiberThread::spawn(std::unique_ptr<Body> body) {
    return Scheduler::instance().spawn(std::move(body));
}

void FiberThread::join() {
    auto r = std::move(runner_);
    while (r && !r->finished) Scheduler::instance().wait(&r->end_point, FOREVER, nullptr);
}

double PageClock::now() const {
    const auto& s = Scheduler::instance();
    return s.virtual_time ? s.core.now() : emscripten_get_now() / 1000.0;
}

void set_virtual_time(bool on) { Scheduler::instance().virtual_time = on; }

void PageClock::sleep(double seconds) {
    const double deadline = now() + std::max(0.0, seconds);
    Scheduler::instance().wait(nullptr, deadline, nullptr);
}

std::chrono::nanoseconds PageClock::real_span(double seconds) const {
    if (seconds > 1e9) return std::chrono::nanoseconds(static_cast<long long>(1e18));
    return std::chrono::nanoseconds(static_cast<long long>(std::max(0.0, seconds) * 1e9));
}

bool PageClock::wait(WaitPoint& point, double deadline, const std::function<void()>& unlock) {
    return Scheduler::instance().wait(&point, deadline, unlock);
}

void PageClock::notify(WaitPoint& point, bool all) { Scheduler::instance().core.notify(point, all); }

void set_event_pump(std::function<void()> pump) { Scheduler::instance().pump = std::move(pump); }

void set_rest_check(std::function<bool()> check) { Scheduler::instance().rest_check = std::move(check); }

void run_scheduler() { Scheduler::instance().run(); }

bool in_fiber() { return Scheduler::instance().current != nullptr; }

}  // namespace kavrin::web
