#pragma once
// How kavrin_upgrade ends: always through the window's thread, with the
// terminal it was started from put back.

namespace kavrin_upgrade {

// Routes the program ends of the link ("q" typed while the worker waits for
// the bridge) through the window; each face has its own (the Qt window's in
// program_end_qt.cpp, the Win32 window's in win32_window.cpp): from a worker thread the event loop is
// ended with the status on the window's thread and the worker waits for the
// process to end; on the window's thread the program ends as usual.
void end_program_through_window();

// The last step of main: flushes the console and, while a worker is still
// running (the window closed during a run), ends the process at once with
// quick_exit (_Exit where the run-time has no quick_exit), after putting the
// terminal back. Returns `status` otherwise.
int finish_program(int status);

// Ends the process with `status` at once, running no destructors.
[[noreturn]] void end_process_now(int status);

}  // namespace kavrin_upgrade
