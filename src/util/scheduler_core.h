#pragma once
// The scheduling that the virtual clock (util/virtual_clock.h) and the web
// page's fibers (util/fibers.h) share: which task runs next and when time
// moves. A plain structure with operations: no threads, no locks; its
// driver runs one task at a time and guards it as it needs (the virtual
// clock with its mutex, the page by having one thread).
//
// - The ready queue runs tasks first come, first served.
// - Timers end waits in the order of their deadlines, and waits with the
//   same deadline in the order they began.
// - Each wait point keeps its waiters in the order they came; a
//   notification wakes the first (or all) of them.
// - When no task is ready, time may jump to the earliest deadline.
// - When every task waits without a time limit and nothing else can wake
//   one, stuck_report() names each task's wait site.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/source_location.h"

namespace kavrin {

class SchedulerCore {
public:
    // What the core keeps of a task (a thread, a fiber); the driver's own
    // record derives from it.
    struct Task {
        uint64_t id = 0;
        const char* note = "";  // after its number in the stuck report
        bool waiting = false;
        bool notified = false;
        // While waiting: where, and its timer (deadline, order of the wait).
        WaitPoint* point = nullptr;
        bool has_timer = false;
        std::pair<double, uint64_t> timer_key{};
        // A notification makes the task ready this much later (a host's
        // scheduling delay); notified_late while that delay runs.
        double wake_delay = 0;
        bool notified_late = false;
        kavrin::source_location site{};  // where it waits (or last waited)
    };

    double now() const { return now_; }
    // A number for a new task: 0, 1, 2 ... in the order asked.
    uint64_t number() { return next_id_++; }

    // The tasks the stuck report names (in the order of their numbers).
    void enter(Task* task) { roster_[task->id] = task; }
    void leave(Task* task);

    // A new task that runs when its turn comes.
    void push_ready(Task* task) { ready_.push_back(task); }

    // The task waits on `point` (nullptr: on its deadline only) until
    // `deadline` (FOREVER: no limit; a deadline already past ends the wait
    // at the next look at the timers).
    void wait(Task* task, WaitPoint* point, double deadline, const kavrin::source_location& site,
              double wake_delay = 0);
    // The task runs again: true when a notification ended its wait.
    bool resumed(Task* task);

    // Wakes the first waiter of `point`, or every waiter.
    void notify(WaitPoint& point, bool all);
    // Ends the task's wait: off its point and its timer, into the ready
    // queue (or onto a timer of its wake delay, when notified).
    void make_ready(Task* task, bool notified);

    // Time moves to `time` (never back); every wait whose deadline it
    // reaches ends, in timer order.
    void advance(double time);
    // The earliest deadline; FOREVER when no task waits with one.
    double earliest() const { return timers_.empty() ? FOREVER : timers_.begin()->first.first; }
    bool any_ready() const { return !ready_.empty(); }
    // The first ready task, or nullptr.
    Task* pop_ready();
    // The first ready task; when none is ready, time jumps to the earliest
    // deadline first. nullptr when no task is ready and none has a deadline.
    Task* next();

    // Every task's wait site, after the line "`who`: at T s `why`";
    // `running` is the one that runs now, if any.
    std::string stuck_report(const char* who, const char* why, const Task* running) const;

private:
    double now_ = 0;
    uint64_t next_id_ = 0;
    uint64_t wait_sequence_ = 0;
    std::deque<Task*> ready_;
    std::set<std::pair<std::pair<double, uint64_t>, Task*>> timers_;
    std::map<uint64_t, Task*> roster_;
};

}  // namespace kavrin
