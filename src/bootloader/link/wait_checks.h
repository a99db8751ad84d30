#pragma once
// What every wait of the link looks at, at least every INTERRUPT_POLL
// seconds of clock time: whether the program was asked to stop. The console
// programs' stop handling above the link (run/interrupt.h: Ctrl-C and the
// other ways a console program is asked to stop) puts its checks in while an
// InterruptScope lives; without them a wait only ends the run of a worker
// whose group was asked to stop (util/worker_stop.h).
namespace msg {

// Longest stretch of clock time a wait may go without looking at the flag:
// half the 0.1 s within which Ctrl-C ends the program, so that closing the
// transport fits in the other half.
inline constexpr double INTERRUPT_POLL = 0.05;

struct WaitChecks {
    // Between two polls of a wait: may end the program or the worker's run.
    void (*between_polls)() = nullptr;
    // In the middle of an exchange with the unit, whose reply is awaited whole.
    void (*mid_exchange)() = nullptr;
};

// Puts `checks` in (an empty member: the default above). Called on the
// console's thread before workers start; the waits of any thread read them.
void set_wait_checks(WaitChecks checks);

void check_between_polls();
void check_mid_exchange();

// Sleeps `seconds` of clock time in slices of at most INTERRUPT_POLL,
// looking at the checks between them.
void pause(double seconds);

}  // namespace msg
