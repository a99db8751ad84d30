#pragma once
// Windows only: Ctrl-C and Ctrl-Break of the console, taken by a console
// control handler. The C run-time's signal() puts SIGINT back to its default
// after the first Ctrl-C, so a second one ended the process (Wine's default
// handler ends it with status 0: a false success for a script); a control
// handler stays until it is removed.
namespace msg {

// From now on every Ctrl-C and Ctrl-Break of the console calls `on_break`
// with SIGINT (on a thread of the system's) instead of ending the process.
// Closing the console, logging off and shutting down call `on_close`; the
// system ends the process once the handler returns (or a few seconds after
// the event), so the handler waits there while the program stops at its
// next safe point and ends itself.
void hold_console_break(void (*on_break)(int), void (*on_close)());
// The console's usual Ctrl-C again.
void release_console_break();

}  // namespace msg
