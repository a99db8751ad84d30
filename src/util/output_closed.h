#pragma once
// Standard output (or error) closed under the program: the reader of a pipe
// went away, as with `| head`. The console tools take it as a request to
// stop (see bootloader/run/interrupt.h); SIGPIPE is ignored there, so the
// write fails instead of killing the process.
#include <cstdio>

namespace kavrin {

// Called once, on the thread whose write failed, when a write found its
// reader gone; what the console writes after it is dropped. nullptr: nothing
// is called. Only lock-free work in `on_closed`.
void set_output_closed_handler(void (*on_closed)() noexcept);
// For every writer of standard output or error (the console's writer, JSON
// events, the console on standard error): `stream`'s write just failed; when
// it failed because the reader is gone, the handler above is called.
void note_write_failure(std::FILE* stream) noexcept;

}  // namespace kavrin
