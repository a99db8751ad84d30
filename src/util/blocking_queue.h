#pragma once
// Unbounded thread-safe FIFO with a timed take measured on the project clock.
#include <deque>
#include <mutex>
#include <optional>
#include "util/source_location.h"

#include "util/clock.h"
#include "util/sync.h"

namespace kavrin {

template <typename T>
class BlockingQueue {
public:
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }

    // Takes the oldest item, waiting at most `timeout` clock seconds.
    std::optional<T> take(double timeout, const kavrin::source_location& site = kavrin::source_location::current()) {
        std::unique_lock lock(mutex_);
        if (items_.empty() && timeout > 0) {
            ready_.wait_for(lock, timeout, [&] { return !items_.empty(); }, site);
        }
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // Takes the oldest item without waiting.
    std::optional<T> try_take() { return take(0); }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    CondVar ready_;
    std::deque<T> items_;
};

}  // namespace kavrin
