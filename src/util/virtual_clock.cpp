#include "util/virtual_clock.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavrin {

struct VirtualClock::Runner {
    uint64_t id = 0;
    std::condition_variable cv;
    bool baton = false;
    bool notified = false;
    bool temporary = false;  // a thread that only watches, waiting once
    WaitPoint* point = nullptr;
    bool has_timer = false;
    std::pair<double, uint64_t> timer_key{};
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

}  // namespace

VirtualClock::VirtualClock(Caller caller) {
    if (caller == Caller::TakesPart) {
        own_ = new Runner;
        own_->id = next_id_++;
        own_->baton = true;
        holder_ = own_;
        threads_ = 1;
        role = {this, own_};
    }
}

VirtualClock::~VirtualClock() {
    std::lock_guard lock(mutex_);
    int others = threads_ - (own_ ? 1 : 0);
    if (others > 0) std::fprintf(stderr, "virtual clock: %d thread(s) still running at its end\n", others);
    if (own_ && role.runner == own_) role = {};
    delete own_;
}

VirtualClock::Runner* VirtualClock::self() const { return role.clock == this ? role.runner : nullptr; }

double VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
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
    std::unique_lock lock(mutex_);
    Runner* me = self();
    const bool temporary = me == nullptr;
    if (temporary) {
        me = new Runner;
        me->id = next_id_++;
        me->temporary = true;
    }
    me->notified = false;
    me->point = &point;
    point.virtual_waiters.push_back(me);
    if (!std::isinf(deadline)) {
        me->timer_key = {std::max(deadline, now_), wait_sequence_++};
        me->has_timer = true;
        timers_.insert({me->timer_key, me});
    }
    unlock();
    if (!temporary) {
        me->baton = false;
        holder_ = nullptr;
        hand_on(lock);
    } else if (holder_ == nullptr) {
        hand_on(lock);
    }
    await_baton(lock, me);
    const bool notified = me->notified;
    if (temporary) {
        // A watching thread goes on by itself: the baton passes on at once.
        holder_ = nullptr;
        delete me;
        hand_on(lock);
    }
    return notified;
}

void VirtualClock::notify(WaitPoint& point, bool all) {
    std::unique_lock lock(mutex_);
    if (point.virtual_waiters.empty()) return;
    do {
        make_ready(static_cast<Runner*>(point.virtual_waiters.front()), true);
    } while (all && !point.virtual_waiters.empty());
    if (holder_ == nullptr) hand_on(lock);
}

void* VirtualClock::thread_created() {
    std::unique_lock lock(mutex_);
    auto* runner = new Runner;
    runner->id = next_id_++;
    ++threads_;
    ready_.push_back(runner);
    if (holder_ == nullptr) hand_on(lock);
    return runner;
}

void VirtualClock::thread_begins(void* token) {
    auto* runner = static_cast<Runner*>(token);
    role = {this, runner};
    std::unique_lock lock(mutex_);
    await_baton(lock, runner);
}

void VirtualClock::thread_finished(void* token) {
    auto* runner = static_cast<Runner*>(token);
    std::unique_lock lock(mutex_);
    role = {};
    if (holder_ == runner) holder_ = nullptr;
    --threads_;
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
    if (ready_.empty()) {
        if (timers_.empty()) {
            static bool told = false;
            if (threads_ > 0 && !told && std::getenv("KAVRIN_VCLOCK_TRACE")) {
                told = true;
                std::fprintf(stderr, "virtual clock: at %.6f s every thread waits without a time limit\n", now_);
            }
            return;
        }
        now_ = std::max(now_, timers_.begin()->first.first);
        while (!timers_.empty() && timers_.begin()->first.first <= now_) {
            make_ready(timers_.begin()->second, false);
        }
    }
    Runner* next = ready_.front();
    ready_.pop_front();
    give(next);
}

void VirtualClock::give(Runner* runner) {
    holder_ = runner;
    runner->baton = true;
    ++events_;
    uint64_t bits;
    std::memcpy(&bits, &now_, sizeof bits);
    digest_ = mix(mix(digest_, bits), runner->id);
    runner->cv.notify_one();
}

void VirtualClock::make_ready(Runner* runner, bool notified) {
    if (runner->point) {
        auto& list = runner->point->virtual_waiters;
        list.erase(std::find(list.begin(), list.end(), runner));
        runner->point = nullptr;
    }
    if (runner->has_timer) {
        timers_.erase({runner->timer_key, runner});
        runner->has_timer = false;
    }
    runner->notified = notified;
    ready_.push_back(runner);
}

void VirtualClock::await_baton(std::unique_lock<std::mutex>& lock, Runner* runner) {
    runner->cv.wait(lock, [&] { return runner->baton; });
}

}  // namespace kavrin
