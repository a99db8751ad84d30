#pragma once
// Ctrl-C in the developer's console tools. While an InterruptScope lives,
// the console interrupt only raises a flag; every wait of the link, the
// logger and the development loop looks at the flag at least every
// INTERRUPT_POLL seconds of clock time and then ends the program in order:
// transport closed, "Ctrl-C" printed, terminal put back, exit status 1.
// Outside any scope (the upgrade window, say) Ctrl-C keeps its usual action
// and the checks do nothing.
namespace msg {

// Longest stretch of clock time a wait may go without looking at the flag:
// half the 0.1 s within which Ctrl-C ends the program, so that closing the
// transport fits in the other half.
inline constexpr double INTERRUPT_POLL = 0.05;

// Catches SIGINT while it lives. Scopes may nest (the development loop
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
void end_on_interrupt();

// Sleeps `seconds` of clock time in slices of at most INTERRUPT_POLL,
// ending the program on a pending Ctrl-C.
void pause(double seconds);

}  // namespace msg
