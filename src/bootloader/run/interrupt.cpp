#include "bootloader/run/interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iterator>

#include "util/console_keys.h"
#ifdef _WIN32
#include "bootloader/run/console_break.h"
#endif
#include "bootloader/link/msg.h"
#include "communication/bridge_link.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/output_closed.h"
#include "util/worker_stop.h"

namespace msg {

namespace {

// Set by the handler (on whichever thread the signal lands), read by the
// waits; lock-free, so safe in a signal handler.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Scopes are made and ended on the console's thread only; the count is
// read by the console handler, on whichever thread it runs.
std::atomic<int> depth{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What asked to stop, set before `interrupted` by whoever raises it.
std::atomic<StopCause> cause{StopCause::ctrl_c};
static_assert(std::atomic<StopCause>::is_always_lock_free);

StopCause cause_of_signal(int signal) {
#ifndef _WIN32
    if (signal == SIGTERM) return StopCause::terminate;
    if (signal == SIGHUP) return StopCause::hangup;
#endif
    (void)signal;
    return StopCause::ctrl_c;
}

extern "C" void on_interrupt(int signal) { console_stop(cause_of_signal(signal)); }

void on_output_closed() noexcept { console_stop(StopCause::output_closed); }

// Set once Ctrl-C is being acted on: the transport is closed and the
// program ends, so the bridge is given back without pausing.
std::atomic<bool> ending{false};

// The bridge's own waits (claim, release, connect) end early on Ctrl-C,
// also in a worker whose group was asked to stop by another's Ctrl-C.
bool cut_bridge_waits() { return interrupted || ending || kavrin::stop_requested(); }

bool installed = false;
#ifdef _WIN32
// Windows has no sigaction: the C run-time's signal() takes raise(SIGINT);
// the console's Ctrl-C goes to a console control handler (console_break.h),
// which, unlike signal(), holds for a second Ctrl-C.
void (*previous)(int) = SIG_DFL;
#else
// SIGINT, SIGTERM, SIGHUP: caught; SIGPIPE: ignored.
constexpr int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(CAUGHT_SIGNALS)] {};
struct sigaction previous_pipe {};
#endif

}  // namespace

const char* stop_line(StopCause why) {
    switch (why) {
    case StopCause::ctrl_c: return "Ctrl-C";
    case StopCause::terminate: return "Stopped: SIGTERM";
    case StopCause::hangup: return "Stopped: SIGHUP (the terminal was closed)";
    case StopCause::output_closed: return "Stopped: the output was closed";
    case StopCause::console_closed: return "Stopped: the console was closed";
    }
    return "Ctrl-C";
}

InterruptScope::InterruptScope() {
    if (depth++ > 0) return;
    // The console key source hooks SIGINT itself (to put the terminal back)
    // on its first poll; polling first makes its hook the one saved here and
    // put back at the end, instead of one that chains to ours for ever.
    keys().kbhit();
    interrupted = false;
    ending = false;
    cause = StopCause::ctrl_c;
    kavrin::hidbridge::set_wait_cut(cut_bridge_waits);
    kavrin::set_output_closed_handler(on_output_closed);
    set_wait_checks({end_on_interrupt, note_interrupt});
#ifdef _WIN32
    previous = std::signal(SIGINT, on_interrupt);
    installed = previous != SIG_ERR;
    // The console's Ctrl-C itself, every time (signal() above serves raise()),
    // and its close, logoff and shutdown events.
    hold_console_break(on_interrupt, [] { console_stop(StopCause::console_closed); });
#else
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed = true;
    for (size_t i = 0; i < std::size(CAUGHT_SIGNALS); ++i)
        installed = sigaction(CAUGHT_SIGNALS[i], &action, &previous[i]) == 0 && installed;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_pipe);
#endif
}

InterruptScope::~InterruptScope() {
    if (--depth > 0) return;
    kavrin::hidbridge::set_wait_cut(nullptr);
    kavrin::set_output_closed_handler(nullptr);
    set_wait_checks({});
    ending = false;
#ifdef _WIN32
    release_console_break();
#else
    sigaction(SIGPIPE, &previous_pipe, nullptr);
#endif
    if (!installed) return;
    installed = false;
#ifdef _WIN32
    auto current = std::signal(SIGINT, previous);
    // Someone who took SIGINT over meanwhile keeps it.
    if (current != on_interrupt) std::signal(SIGINT, current);
#else
    for (size_t i = 0; i < std::size(CAUGHT_SIGNALS); ++i) {
        struct sigaction current {};
        sigaction(CAUGHT_SIGNALS[i], nullptr, &current);
        // Someone who took the signal over meanwhile keeps it.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == on_interrupt)
            sigaction(CAUGHT_SIGNALS[i], &previous[i], nullptr);
    }
#endif
}

namespace {
// One run among several: a Ctrl-C asks every worker of the group to stop at
// its next safe point, so that each run is recorded before the program ends.
void pass_interrupt_to_group() {
    if (interrupted.exchange(false)) {
        kavrin::line(stop_line(cause));
        kavrin::request_stop(1);
    }
}
}  // namespace

void end_on_interrupt() {
    if (kavrin::in_stop_scope()) {
        pass_interrupt_to_group();
        kavrin::stop_if_requested();
        return;
    }
    if (!interrupted.exchange(false)) return;
    ending = true;
    if (comport()) comport()->close();
    kavrin::line(stop_line(cause));
    kavrin::restore_terminal();
    exit_program(1);
}

void note_interrupt() {
    if (!kavrin::in_stop_scope()) {
        end_on_interrupt();
        return;
    }
    pass_interrupt_to_group();
}

bool console_interrupt() noexcept { return console_stop(StopCause::ctrl_c); }

bool console_stop(StopCause why) noexcept {
    if (depth.load() <= 0) return false;
    // The first cause is the one said (a closed terminal brings SIGHUP and
    // then a closed output, say).
    if (!interrupted.load()) cause = why;
    interrupted = true;
    return true;
}

}  // namespace msg
