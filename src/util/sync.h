#pragma once
// Waiting primitives that go through the project clock, so that on the
// virtual clock a waiting thread lets time move and a notification wakes
// its waiter before time moves again:
// - CondVar: a condition variable with time-outs in clock seconds;
// - Mutex: a lock that may be held across a clock wait (a thread that waits
//   for it waits on the clock, not in the operating system);
// - Thread: a thread that takes part in the clock, joined through it, its
//   body run in a WorkerContext of its own.
#include <exception>
#include <memory>
#include <mutex>
#include "util/source_location.h"
#include <thread>
#include <utility>

#include "util/clock.h"
#include "util/os_thread.h"
#include "util/worker_context.h"

namespace kavrin {

class CondVar {
public:
    void notify_one() { clock().notify(point_, false); }
    void notify_all() { clock().notify(point_, true); }

    // One wait, until notified or `deadline` (clock seconds).
    template <typename Lock>
    void wait_once(Lock& lock, double deadline, const kavrin::source_location& site = kavrin::source_location::current()) {
        set_wait_site(site);
        clock().wait(point_, deadline, [&] { lock.unlock(); });
        lock.lock();
    }
    // Until `ready()` holds or the clock reaches `deadline`; returns ready().
    template <typename Lock, typename Pred>
    bool wait_until(Lock& lock, double deadline, Pred ready,
                    const kavrin::source_location& site = kavrin::source_location::current()) {
        while (!ready()) {
            if (kavrin::now() >= deadline) return ready();
            wait_once(lock, deadline, site);
        }
        return true;
    }
    template <typename Lock, typename Pred>
    bool wait_for(Lock& lock, double seconds, Pred ready,
                  const kavrin::source_location& site = kavrin::source_location::current()) {
        return wait_until(lock, kavrin::now() + seconds, ready, site);
    }
    template <typename Lock, typename Pred>
    void wait(Lock& lock, Pred ready, const kavrin::source_location& site = kavrin::source_location::current()) {
        wait_until(lock, FOREVER, ready, site);
    }

private:
    WaitPoint point_;
};

class Mutex {
public:
    void lock(const kavrin::source_location& site = kavrin::source_location::current()) {
        std::unique_lock guard(mutex_);
        if (!locked_) {
            locked_ = true;
            return;
        }
        ++waiting_;
        free_.wait(guard, [&] { return !locked_; }, site);
        --waiting_;
        locked_ = true;
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlock() {
        bool wake;
        {
            std::lock_guard guard(mutex_);
            locked_ = false;
            wake = waiting_ > 0;
        }
        if (wake) free_.notify_one();
    }

private:
    std::mutex mutex_;
    CondVar free_;
    bool locked_ = false;
    int waiting_ = 0;
};

class Thread {
public:
    Thread() = default;
    template <typename F>
    explicit Thread(F body) : state_(std::make_shared<State>()) {
        Clock& c = clock();
        void* token = c.thread_created();
        state_->clock = &c;
        thread_ = OsThread([state = state_, token, body = std::move(body)]() mutable {
            state->clock->thread_begins(token);
            {
                // The body's per-worker state lives on this thread's stack
                // and is gone before the thread ends.
                WorkerContext context;
                body();
            }
            {
                std::lock_guard lock(state->mutex);
                state->ended = true;
            }
            state->ended_cv.notify_all();
            state->clock->thread_finished(token);
        });
    }
    Thread(Thread&&) = default;
    Thread& operator=(Thread&& other) noexcept {
        if (thread_.joinable()) std::terminate();
        thread_ = std::move(other.thread_);
        state_ = std::move(other.state_);
        return *this;
    }
    ~Thread() {
        if (thread_.joinable()) std::terminate();
    }

    bool joinable() const { return thread_.joinable(); }
    std::thread::id get_id() const { return thread_.get_id(); }
    // True once the body has returned.
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended;
    }
    // Waits on the clock for the body to return, then joins.
    void join(const kavrin::source_location& site = kavrin::source_location::current()) {
        wait_ended(FOREVER, site);
        thread_.join();
    }
    // Joins when the body returns within `seconds`; false (still joinable)
    // otherwise.
    bool join_for(double seconds, const kavrin::source_location& site = kavrin::source_location::current()) {
        if (!wait_ended(kavrin::now() + seconds, site)) return false;
        thread_.join();
        return true;
    }
    void detach() { thread_.detach(); }

private:
    struct State {
        Clock* clock = nullptr;
        mutable std::mutex mutex;
        CondVar ended_cv;
        bool ended = false;
    };

    bool wait_ended(double deadline, const kavrin::source_location& site) {
        std::unique_lock lock(state_->mutex);
        return state_->ended_cv.wait_until(lock, deadline, [&] { return state_->ended; }, site);
    }

    std::shared_ptr<State> state_;
    OsThread thread_;
};

}  // namespace kavrin
