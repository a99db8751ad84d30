// The scheduler core that the virtual clock and the page's fibers share:
// the order in which tasks run, time jumps, the waiters of a wait point,
// and the report when none can ever wake.
#include <gtest/gtest.h>

#include <vector>

#include "util/console.h"
#include "util/scheduler_core.h"

namespace {

using kavrin::FOREVER;
using kavrin::SchedulerCore;
using kavrin::WaitPoint;
using Task = SchedulerCore::Task;

const kavrin::source_location HERE = kavrin::source_location::current();

struct Tasks {
    SchedulerCore core;
    std::vector<Task> tasks = std::vector<Task>(5);
    Tasks() {
        for (Task& t : tasks) {
            t.id = core.number();
            core.enter(&t);
        }
    }
    // The ids of the tasks that run, in order, until none is ready
    // (without moving time).
    std::vector<uint64_t> run_ready() {
        std::vector<uint64_t> order;
        while (Task* t = core.pop_ready()) {
            core.resumed(t);
            order.push_back(t->id);
        }
        return order;
    }
};

TEST(SchedulerCore, TimersEndInDeadlineOrderThenInTheOrderTheWaitsBegan) {
    Tasks s;
    WaitPoint point;
    // 4 and 1 wait until 2.0, 3 until 1.0, 0 and 2 until 2.0 after them;
    // one on a point, the rest on their deadline only.
    s.core.wait(&s.tasks[4], nullptr, 2.0, HERE);
    s.core.wait(&s.tasks[1], &point, 2.0, HERE);
    s.core.wait(&s.tasks[3], nullptr, 1.0, HERE);
    s.core.wait(&s.tasks[0], nullptr, 2.0, HERE);
    s.core.wait(&s.tasks[2], nullptr, 2.0, HERE);
    EXPECT_EQ(s.core.earliest(), 1.0);
    // Nothing ready: time jumps to the earliest deadline only.
    Task* first = s.core.next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, 3u);
    EXPECT_FALSE(s.core.resumed(first));
    EXPECT_EQ(s.core.now(), 1.0);
    EXPECT_FALSE(s.core.any_ready());
    // Then to 2.0, where four end at once, in the order they began.
    Task* second = s.core.next();
    EXPECT_EQ(s.core.now(), 2.0);
    std::vector<uint64_t> order{second->id};
    for (uint64_t id : s.run_ready()) order.push_back(id);
    EXPECT_EQ(order, (std::vector<uint64_t>{4, 1, 0, 2}));
    EXPECT_TRUE(point.virtual_waiters.empty()) << "the deadline took 1 off the point";
    // A deadline already past ends the wait at the next look, and time
    // never moves back.
    s.core.wait(&s.tasks[0], nullptr, 0.5, HERE);
    s.core.advance(1.5);
    EXPECT_EQ(s.core.now(), 2.0);
    EXPECT_EQ(s.run_ready(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(s.core.next(), nullptr) << "none ready, no deadline";
}

TEST(SchedulerCore, NotificationsWakeWaitersInTheOrderTheyCameAheadOfTheReadyOnes) {
    Tasks s;
    WaitPoint point;
    s.core.push_ready(&s.tasks[4]);  // a new task, ready before any notification
    s.core.wait(&s.tasks[2], &point, 5.0, HERE);
    s.core.wait(&s.tasks[0], &point, FOREVER, HERE);
    s.core.wait(&s.tasks[3], &point, 1.0, HERE);
    s.core.wait(&s.tasks[1], nullptr, 3.0, HERE);
    s.core.notify(point, false);
    EXPECT_EQ(point.virtual_waiters, (std::vector<void*>{&s.tasks[0], &s.tasks[3]}));
    EXPECT_EQ(s.run_ready(), (std::vector<uint64_t>{4, 2}));
    EXPECT_TRUE(s.tasks[2].notified);
    s.core.notify(point, true);
    EXPECT_TRUE(point.virtual_waiters.empty());
    EXPECT_EQ(s.run_ready(), (std::vector<uint64_t>{0, 3}));
    EXPECT_TRUE(s.tasks[3].notified);
    // The notified ones left their timers: only 1's is left.
    EXPECT_EQ(s.core.earliest(), 3.0);
    Task* last = s.core.next();
    EXPECT_EQ(last->id, 1u);
    EXPECT_FALSE(last->notified);
    EXPECT_EQ(s.core.earliest(), FOREVER);
    s.core.notify(point, true);  // no waiter: nothing happens
    EXPECT_FALSE(s.core.any_ready());
}

// A host's scheduling delay: a notified task runs that much later, and
// still counts as notified; one that reaches its deadline first does not.
TEST(SchedulerCore, WakeDelayPutsANotifiedTaskOnATimer) {
    Tasks s;
    WaitPoint point;
    s.core.wait(&s.tasks[0], &point, FOREVER, HERE, 0.004);
    s.core.wait(&s.tasks[1], &point, 10.0, HERE, 0.001);
    s.core.notify(point, true);
    EXPECT_FALSE(s.core.any_ready());
    EXPECT_EQ(s.core.earliest(), 0.001);
    Task* first = s.core.next();
    EXPECT_EQ(first->id, 1u);
    EXPECT_TRUE(s.core.resumed(first));
    EXPECT_EQ(s.core.next()->id, 0u);
    EXPECT_EQ(s.core.now(), 0.004);
    EXPECT_TRUE(s.tasks[0].notified);
    s.core.wait(&s.tasks[2], &point, 1.0, HERE, 0.002);
    EXPECT_EQ(s.core.next()->id, 2u);
    EXPECT_FALSE(s.tasks[2].notified);
}

TEST(SchedulerCore, StuckReportNamesEachTasksWaitSiteInTheOrderOfTheirNumbers) {
    Tasks s;
    s.tasks[0].note = " (the clock's maker)";
    s.core.leave(&s.tasks[3]);
    s.core.leave(&s.tasks[4]);
    WaitPoint point;
    const kavrin::source_location site = kavrin::source_location::current();
    s.core.wait(&s.tasks[2], &point, FOREVER, site);
    s.core.wait(&s.tasks[0], &point, FOREVER, site);
    s.core.wait(&s.tasks[1], nullptr, 2.5, kavrin::source_location{});
    s.core.resumed(s.core.next());  // 1 runs at 2.5 s
    const std::string where = kavrin::format("%s:%u (%s)", site.file_name(), static_cast<unsigned>(site.line()),
                                             site.function_name());
    EXPECT_EQ(s.core.stuck_report("virtual clock", "none can ever wake", nullptr),
              "virtual clock: at 2.500000 s none can ever wake\n"
              "  thread 0 (the clock's maker) waits at " + where + "\n"
              "  thread 1 is ready; last at ?:0 (?)\n"
              "  thread 2 waits at " + where + "\n");
    EXPECT_NE(s.core.stuck_report("PageClock", "stuck", &s.tasks[1]).find("thread 1 holds the baton; it last waited at"),
              std::string::npos);
}

}  // namespace
