#include "util/virtual_clock.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace kavrin {

struct VirtualClock::Runner : SchedulerCore::Task {
    std::condition_variable cv;
    bool baton = false;
    bool temporary = false;  // a thread that only watches, waiting once
#if defined(__linux__)
    pthread_t handle{};
#endif
};

namespace {

struct ThreadRole {
    const VirtualClock* clock = nullptr;
    VirtualClock::Runner* runner = nullptr;
};
thread_local ThreadRole role;

uint64_t mix(uint64_t digest, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        digest ^= (value >> (8 * i)) & 0xFF;
        digest *= 1099511628211ull;
    }
    return digest;
}

[[maybe_unused]] bool watchdog_wanted() {  // the watchdog is Linux's only
#ifndef NDEBUG
    return true;
#else
    const char* env = std::getenv("KAVRIN_VCLOCK_WATCHDOG");
    return env && std::strcmp(env, "1") == 0;
#endif
}

#if defined(__linux__)
// Processor time the thread has used so far; negative when unknown.
double cpu_seconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return -1;
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
#endif

}  // namespace

VirtualClock::VirtualClock(Caller caller) {
    if (caller == Caller::TakesPart) {
        own_ = new Runner;
        own_->id = core_.number();
        own_->note = " (the clock's maker)";
        own_->baton = true;
#if defined(__linux__)
        own_->handle = pthread_self();
#endif
        holder_ = own_;
        threads_ = 1;
        role = {this, own_};
        core_.enter(own_);
    }
    if (const char* env = std::getenv("KAVRIN_HOST_TIMING")) {
        HostTiming timing;
        uint64_t seed = 1;
        if (parse_host_timing(env, timing, seed)) {
            set_host_timing(timing, seed);
        } else {
            std::fprintf(stderr, "virtual clock: unknown KAVRIN_HOST_TIMING \"%s\" (exact, coarse, jitter[:SEED])\n",
                         env);
        }
    }
#if defined(__linux__)
    if (watchdog_wanted()) watchdog_ = std::thread([this] { watchdog(); });
#endif
}

VirtualClock::~VirtualClock() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    watchdog_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    std::lock_guard lock(mutex_);
    int others = threads_ - (own_ ? 1 : 0);
    if (others > 0) std::fprintf(stderr, "virtual clock: %d thread(s) still running at its end\n", others);
    if (own_ && role.runner == own_) role = {};
    delete own_;
}

const char* VirtualClock::to_string(HostTiming timing) {
    switch (timing) {
        case HostTiming::Exact: return "exact";
        case HostTiming::Coarse: return "coarse";
        case HostTiming::Jitter: return "jitter";
    }
    return "?";
}

bool VirtualClock::parse_host_timing(const std::string& text, HostTiming& timing, uint64_t& seed) {
    const std::string name = text.substr(0, text.find(':'));
    if (name == "exact") {
        timing = HostTiming::Exact;
    } else if (name == "coarse") {
        timing = HostTiming::Coarse;
    } else if (name == "jitter") {
        timing = HostTiming::Jitter;
    } else {
        return false;
    }
    if (name.size() < text.size()) {
        const std::string digits = text.substr(name.size() + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        seed = std::stoull(digits);
    }
    return true;
}

void VirtualClock::set_host_timing(HostTiming timing, uint64_t seed) {
    std::lock_guard lock(mutex_);
    host_timing_ = timing;
    jitter_.seed(seed);
}

VirtualClock::HostTiming VirtualClock::host_timing() const {
    std::lock_guard lock(mutex_);
    return host_timing_;
}

VirtualClock::Runner* VirtualClock::self() const { return role.clock == this ? role.runner : nullptr; }

double VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return core_.now();
}

std::chrono::nanoseconds VirtualClock::real_span(double seconds) const {
    if (seconds <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(std::min(seconds, 1e9) * 1e9));
}

void VirtualClock::sleep(double seconds) {
    // A wait on no point: only the deadline ends it. sleep(0) lets the
    // threads that are ready run first. The point is the caller's own for
    // this one wait (the deadline takes the sleeper off it again); no
    // thread_local, whose destructor the Windows build may run on storage
    // already freed at the thread's end.
    WaitPoint nowhere;
    wait(nowhere, now() + std::max(0.0, seconds), [] {});
}

bool VirtualClock::wait(WaitPoint& point, double deadline, const std::function<void()>& unlock) {
    const kavrin::source_location site = wait_site();
    const bool exact = waits_exact();
    std::unique_lock lock(mutex_);
    Runner* me = self();
    const bool temporary = me == nullptr;
    if (temporary) {
        // A watching thread: its id comes from no counter of the taking-part
        // threads and its hand-overs stay out of the digest, so the digest
        // does not depend on when it happens to come.
        me = new Runner;
        me->temporary = true;
        ++watchers_waiting_;
    }
    double wake_delay = 0;
    if (!temporary && !exact && host_timing_ != HostTiming::Exact) {
        if (host_timing_ == HostTiming::Coarse) {
            // The system timer fires on its ticks only.
            // Never before the deadline asked for: a wait that ended short
            // of it would be waited again at the same time for ever.
            if (!std::isinf(deadline) && deadline > core_.now()) {
                double rounded = std::ceil(deadline / TIMER_TICK) * TIMER_TICK;
                if (rounded < deadline) rounded += TIMER_TICK;
                deadline = rounded;
            }
        } else {
            wake_delay = std::uniform_real_distribution<double>(0.0, MAX_SCHEDULING_DELAY)(jitter_);
            if (!std::isinf(deadline)) deadline += wake_delay;
        }
    }
    core_.wait(me, &point, deadline, site, wake_delay);
    unlock();
    if (!temporary) {
        me->baton = false;
        holder_ = nullptr;
        hand_on(lock);
    } else if (holder_ == nullptr) {
        hand_on(lock);
    }
    await_baton(lock, me);
    const bool notified = core_.resumed(me);
    if (temporary) {
        // A watching thread goes on by itself: the baton passes on at once.
        --watchers_waiting_;
        holder_ = nullptr;
        delete me;
        hand_on(lock);
    }
    return notified;
}

void VirtualClock::notify(WaitPoint& point, bool all) {
    std::unique_lock lock(mutex_);
    if (point.virtual_waiters.empty()) return;
    core_.notify(point, all);
    if (holder_ == nullptr) hand_on(lock);
}

void* VirtualClock::thread_created() {
    std::unique_lock lock(mutex_);
    auto* runner = new Runner;
    runner->id = core_.number();
    ++threads_;
    core_.push_ready(runner);
    if (holder_ == nullptr) hand_on(lock);
    return runner;
}

void VirtualClock::thread_begins(void* token) {
    auto* runner = static_cast<Runner*>(token);
    role = {this, runner};
    std::unique_lock lock(mutex_);
#if defined(__linux__)
    runner->handle = pthread_self();
#endif
    core_.enter(runner);
    await_baton(lock, runner);
}

void VirtualClock::thread_finished(void* token) {
    auto* runner = static_cast<Runner*>(token);
    std::unique_lock lock(mutex_);
    role = {};
    if (holder_ == runner) holder_ = nullptr;
    --threads_;
    core_.leave(runner);
    delete runner;
    hand_on(lock);
}

uint64_t VirtualClock::digest() const {
    std::lock_guard lock(mutex_);
    return digest_;
}

uint64_t VirtualClock::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

int VirtualClock::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

// Called with the baton free: the first ready thread gets it; when none is
// ready, time jumps to the earliest deadline and its sleepers get ready.
void VirtualClock::hand_on(std::unique_lock<std::mutex>& /*lock*/) {
    auto* next = static_cast<Runner*>(core_.next());
    if (next == nullptr) {
        // Every taking-part thread waits without a time limit. When the
        // making thread takes part and no watching thread is inside a
        // wait, nothing can ever wake one: the program would hang.
        if (own_ && threads_ > 0 && watchers_waiting_ == 0) {
            stuck("every thread waits without a time limit; none can ever wake");
        }
        return;
    }
    give(next);
}

void VirtualClock::give(Runner* runner) {
    holder_ = runner;
    runner->baton = true;
    if (!runner->temporary) {
        ++events_;
        uint64_t bits;
        const double now = core_.now();
        std::memcpy(&bits, &now, sizeof bits);
        digest_ = mix(mix(digest_, bits), runner->id);
    }
    runner->cv.notify_one();
}

void VirtualClock::await_baton(std::unique_lock<std::mutex>& lock, Runner* runner) {
    runner->cv.wait(lock, [&] { return runner->baton; });
}

// Called with the clock's mutex held.
void VirtualClock::stuck(const char* why) {
    std::fputs(core_.stuck_report("virtual clock", why, holder_).c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

// A thread that holds the baton but neither comes back to the clock nor
// uses the processor is blocked outside the clock (a std::mutex that a
// waiting thread holds, a real sleep): the program would hang.
void VirtualClock::watchdog() {
#if defined(__linux__)
    constexpr auto LOOK = std::chrono::milliseconds(500);
    constexpr int LOOKS = 6;  // 3 s of real time without progress
    std::unique_lock lock(mutex_);
    uint64_t events = events_;
    Runner* holder = holder_;
    double cpu = -1;
    int still = 0;
    while (!watchdog_cv_.wait_for(lock, LOOK, [&] { return closing_; })) {
        if (holder_ == nullptr || holder_ != holder || events_ != events) {
            holder = holder_;
            events = events_;
            cpu = holder ? cpu_seconds(holder->handle) : -1;
            still = 0;
            continue;
        }
        const double used = cpu_seconds(holder->handle);
        if (used < 0 || used - cpu > 0.01) {
            cpu = used;
            still = 0;
            continue;
        }
        if (++still >= LOOKS) {
            stuck("a thread holds the baton but is blocked outside the clock (a std::mutex held across a "
                  "clock wait by another thread, or a real sleep)");
        }
    }
#endif
}

}  // namespace kavrin
