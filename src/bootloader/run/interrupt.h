#pragma once
// Ctrl-C in the developer's console tools, and every other way a console
// program is asked to stop: SIGTERM, SIGHUP (the terminal closed), its
// standard output closed under it (`| head`), and on Windows the console
// window closed, the user logging off or the system shutting down. While an
// InterruptScope lives, each of them only raises a flag; every wait of the
// link, the logger and the development loop looks at the flag at least
// every INTERRUPT_POLL seconds of clock time and then ends the program in
// order: transport closed, "Ctrl-C" (or what stopped it) printed, terminal
// put back, exit status 1. Outside any scope (the upgrade window, say) the
// signals keep their usual action and the checks do nothing.
//
// The link's waits reach these checks through link/wait_checks.h (which
// also holds INTERRUPT_POLL and pause), filled in while an InterruptScope lives.
#include "bootloader/link/wait_checks.h"

namespace msg {

// What asked the program to stop.
enum class StopCause { ctrl_c, terminate, hangup, output_closed, console_closed };
// The console line said when the program stops for `cause`: "Ctrl-C" for
// Ctrl-C, as it always was.
const char* stop_line(StopCause cause);

// Catches SIGINT, SIGTERM and SIGHUP while it lives, and ignores SIGPIPE
// (a write to a closed output then fails, and the console asks to stop). Scopes may nest (the development loop
// inside the console command, the logger inside the loop); the outermost
// one installs the handler and puts the previous one back.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// When Ctrl-C is pending: close the transport, print "Ctrl-C", put the
// terminal back and end the program with status 1. Otherwise nothing.
// A worker among several (in a kavrin::StopScope) instead asks all of them
// to stop and ends its own run (kavrin::WorkerStopped), also when another
// worker asked for the stop.
void end_on_interrupt();
// For a wait in the middle of an exchange with the unit: a worker among
// several only passes a pending Ctrl-C on to its group and finishes the
// exchange (it stops at its next safe point); otherwise end_on_interrupt.
void note_interrupt();

// The one entry for a platform's console handler (the SIGINT handler here,
// a console control handler on Windows): Ctrl-C was pressed. Callable from
// any thread and from a signal handler (it only sets lock-free flags). True
// when an InterruptScope lives and the press is taken (the waits act on it
// as above); false when nothing catches it, so the platform's own action
// should follow.
bool console_interrupt() noexcept;
// The same for any cause (the signal handlers, the console's closed output,
// the Windows console's close, logoff and shutdown events).
bool console_stop(StopCause cause) noexcept;

}  // namespace msg
