#include "util/scheduler_core.h"

#include <algorithm>
#include <cmath>

#include "util/console.h"

namespace kavrin {

void SchedulerCore::leave(Task* task) {
    auto it = roster_.find(task->id);
    if (it != roster_.end() && it->second == task) roster_.erase(it);
}

void SchedulerCore::wait(Task* task, WaitPoint* point, double deadline, const kavrin::source_location& site,
                         double wake_delay) {
    task->notified = false;
    task->notified_late = false;
    task->wake_delay = wake_delay;
    task->site = site;
    task->waiting = true;
    task->point = point;
    if (point) point->virtual_waiters.push_back(task);
    if (!std::isinf(deadline)) {
        task->timer_key = {std::max(deadline, now_), wait_sequence_++};
        task->has_timer = true;
        timers_.insert({task->timer_key, task});
    }
}

bool SchedulerCore::resumed(Task* task) {
    task->waiting = false;
    return task->notified;
}

void SchedulerCore::notify(WaitPoint& point, bool all) {
    while (!point.virtual_waiters.empty()) {
        make_ready(static_cast<Task*>(point.virtual_waiters.front()), true);
        if (!all) break;
    }
}

void SchedulerCore::make_ready(Task* task, bool notified) {
    if (task->point) {
        auto& list = task->point->virtual_waiters;
        list.erase(std::find(list.begin(), list.end(), static_cast<void*>(task)));
        task->point = nullptr;
    }
    if (task->has_timer) {
        timers_.erase({task->timer_key, task});
        task->has_timer = false;
    }
    if (notified && task->wake_delay > 0) {
        // Scheduling delay: the notified task runs a little later.
        task->notified_late = true;
        task->timer_key = {now_ + task->wake_delay, wait_sequence_++};
        task->wake_delay = 0;
        task->has_timer = true;
        timers_.insert({task->timer_key, task});
        return;
    }
    task->notified = notified || task->notified_late;
    task->notified_late = false;
    ready_.push_back(task);
}

void SchedulerCore::advance(double time) {
    now_ = std::max(now_, time);
    while (!timers_.empty() && timers_.begin()->first.first <= now_) make_ready(timers_.begin()->second, false);
}

SchedulerCore::Task* SchedulerCore::pop_ready() {
    if (ready_.empty()) return nullptr;
    Task* task = ready_.front();
    ready_.pop_front();
    return task;
}

SchedulerCore::Task* SchedulerCore::next() {
    if (ready_.empty() && !timers_.empty()) advance(earliest());
    return pop_ready();
}

std::string SchedulerCore::stuck_report(const char* who, const char* why, const Task* running) const {
    std::string text = format("%s: at %.6f s %s\n", who, now_, why);
    for (const auto& [id, task] : roster_) {
        const char* file = task->site.file_name();
        const char* function = task->site.function_name();
        text += format("  thread %llu%s %s %s:%u (%s)\n", static_cast<unsigned long long>(id), task->note,
                       task == running  ? "holds the baton; it last waited at"
                       : task->waiting ? "waits at"
                                       : "is ready; last at",
                       file && *file ? file : "?", static_cast<unsigned>(task->site.line()),
                       function && *function ? function : "?");
    }
    return text;
}

}  // namespace kavrin
