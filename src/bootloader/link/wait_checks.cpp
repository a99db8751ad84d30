#include "bootloader/link/wait_checks.h"

#include <algorithm>
#include <atomic>

#include "util/clock.h"
#include "util/worker_stop.h"

namespace msg {

namespace {
std::atomic<void (*)()> between_polls{nullptr};
std::atomic<void (*)()> mid_exchange{nullptr};
}  // namespace

void set_wait_checks(WaitChecks checks) {
    between_polls = checks.between_polls;
    mid_exchange = checks.mid_exchange;
}

void check_between_polls() {
    if (auto check = between_polls.load()) {
        check();
        return;
    }
    kavrin::stop_if_requested();
}

void check_mid_exchange() {
    // Without the console's checks nothing stops mid-exchange: a worker's
    // group stop waits for its next safe point.
    if (auto check = mid_exchange.load()) check();
}

void pause(double seconds) {
    const double end = kavrin::now() + seconds;
    for (;;) {
        check_between_polls();
        const double left = end - kavrin::now();
        if (left <= 0) return;
        kavrin::sleep(std::min(left, INTERRUPT_POLL));
    }
}

}  // namespace msg
