#include "web/fibers.h"

#include "util/worker_context.h"

#include <emscripten.h>
#include <emscripten/fiber.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <deque>
#include <exception>
#include <vector>

namespace kavrin::web {

// Rests in the browser for up to `ms` milliseconds (negative: until an
// event), or less when the page hands over an event meanwhile.
EM_ASYNC_JS(void, kv_idle, (double ms), { await Module.kv.idle(ms); });
// One whole turn of the page's event loop, whatever it hands over.
EM_ASYNC_JS(void, kv_turn, (), { await Module.kv.turn(); });
// The longest stretch of the page's work without a turn of the browser so
// far, in milliseconds (the page's benchmark prints it).
EM_JS(void, kv_longest_stretch, (double ms), { Module.kv.longestStretch(ms); });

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

struct Runner {
    emscripten_fiber_t fiber{};
    AlignedStack c_stack{C_STACK};
    AlignedStack switch_stack{SWITCH_STACK};
    std::unique_ptr<FiberThread::Body> body;
    bool finished = false;
    // While waiting: where, until when, and whether a notification woke it.
    bool waiting = false;
    WaitPoint* point = nullptr;
    double deadline = FOREVER;
    bool notified = false;
    WaitPoint end_point;  // notified when the body has returned
    // The fiber's current per-worker context while it is switched out.
    WorkerContext* context = nullptr;
};

namespace {

struct Scheduler {
    emscripten_fiber_t main_fiber{};
    AlignedStack main_switch_stack{SWITCH_STACK};
    bool started = false;
    Runner* current = nullptr;
    std::deque<std::shared_ptr<Runner>> ready;
    std::vector<std::shared_ptr<Runner>> waiting;  // includes the ones on a WaitPoint
    std::vector<std::shared_ptr<Runner>> all;
    std::function<void()> pump;
    std::function<bool()> rest_check;
    bool virtual_time = false;
    double virtual_now = 0;
    // When the page last came back from the browser, and the longest
    // stretch of work between two of its turns (milliseconds).
    double back_at = 0;
    double longest = 0;

    void init() {
        if (started) return;
        started = true;
        emscripten_fiber_init_from_current_context(&main_fiber, main_switch_stack.data, main_switch_stack.size);
    }

    std::shared_ptr<Runner> find(Runner* r) {
        for (auto& p : all)
            if (p.get() == r) return p;
        return nullptr;
    }

    void make_ready(Runner* r, bool notified) {
        if (!r->waiting) return;
        r->waiting = false;
        r->notified = notified;
        if (r->point) {
            auto& list = r->point->virtual_waiters;
            list.erase(std::remove(list.begin(), list.end(), static_cast<void*>(r)), list.end());
            r->point = nullptr;
        }
        auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& p) { return p.get() == r; });
        if (it != waiting.end()) {
            ready.push_back(*it);
            waiting.erase(it);
        }
    }

    // The calling fiber gives the page to the scheduler until it is ready again.
    void switch_out() {
        Runner* self = current;
        emscripten_fiber_swap(&self->fiber, &main_fiber);
    }

    bool wait(WaitPoint* point, double deadline, const std::function<void()>& unlock) {
        Runner* self = current;
        if (!self) {
            // Outside any fiber (the scheduler, or main before it runs)
            // nothing may wait: nothing else could run meanwhile.
            std::fputs("PageClock: a wait outside a fiber\n", stderr);
            std::terminate();
        }
        auto shared = find(self);
        self->waiting = true;
        self->point = point;
        self->deadline = deadline;
        self->notified = false;
        if (point) point->virtual_waiters.push_back(self);
        waiting.push_back(shared);
        if (unlock) unlock();
        switch_out();
        return self->notified;
    }

    void notify(WaitPoint& point, bool every) {
        while (!point.virtual_waiters.empty()) {
            make_ready(static_cast<Runner*>(point.virtual_waiters.front()), true);
            if (!every) break;
        }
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
        s.notify(r->end_point, true);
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
        all.push_back(r);
        ready.push_back(r);
        return r;
    }

    void expire(double now) {
        std::vector<Runner*> due;
        for (auto& w : waiting)
            if (w->deadline <= now) due.push_back(w.get());
        for (Runner* r : due) make_ready(r, false);
    }

    // Gives the browser a turn: one (ms is NaN), or a rest of up to `ms`
    // milliseconds (negative: until an event).
    void browser(double ms) {
        const double stretch = emscripten_get_now() - back_at;
        if (stretch > longest) {
            longest = stretch;
            kv_longest_stretch(longest);
        }
        if (std::isnan(ms)) {
            kv_turn();
        } else {
            kv_idle(ms);
        }
        back_at = emscripten_get_now();
    }

    [[noreturn]] void run() {
        init();
        back_at = emscripten_get_now();
        Clock& clock = kavrin::clock();
        bool page_had_turn = false;
        for (;;) {
            if (pump) pump();
            expire(clock.now());
            if (!ready.empty()) {
                auto r = ready.front();
                ready.pop_front();
                current = r.get();
                page_had_turn = false;
                // Each fiber sees its own per-worker context.
                WorkerContext::swap_current(r->context);
                emscripten_fiber_swap(&main_fiber, &r->fiber);
                r->context = WorkerContext::swap_current(nullptr);
                current = nullptr;
                if (r->finished) all.erase(std::remove(all.begin(), all.end(), r), all.end());
                continue;
            }
            double next = FOREVER;
            for (auto& w : waiting) next = std::min(next, w->deadline);
            if (virtual_time) {
                // The page first gets a turn (its promises may hand over
                // events); when it handed over nothing, time jumps.
                if (!page_had_turn) {
                    page_had_turn = true;
                    browser(NAN);
                    continue;
                }
                if (next != FOREVER && !(rest_check && rest_check())) {
                    virtual_now = std::max(virtual_now, next);
                    continue;
                }
                browser(-1);
                page_had_turn = false;
                continue;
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
    return s.virtual_time ? s.virtual_now : emscripten_get_now() / 1000.0;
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

void PageClock::notify(WaitPoint& point, bool all) { Scheduler::instance().notify(point, all); }

void set_event_pump(std::function<void()> pump) { Scheduler::instance().pump = std::move(pump); }

void set_rest_check(std::function<bool()> check) { Scheduler::instance().rest_check = std::move(check); }

void run_scheduler() { Scheduler::instance().run(); }

bool in_fiber() { return Scheduler::instance().current != nullptr; }

}  // namespace kavrin::web
