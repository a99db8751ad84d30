#pragma once
// The console programs print UTF-8 (file names above all). A Windows console
// shows what it is given in its output code page, the OEM one unless told
// otherwise, so a name beyond ASCII came out garbled ("Ã¼" for "ü"). Each
// console program switches its console to UTF-8 at start; the earlier code
// page is put back when the program ends, so the console it leaves behind is
// as it was. Nothing is done elsewhere.
#include <string_view>

namespace kavrin {

// Writes UTF-8 `text` to standard output as wide characters when standard
// output is a Windows console (a C runtime may turn the bytes into
// characters by a code page of its own before the console sees them, as
// Wine's does), and says whether it did; false everywhere else, where the
// caller writes the bytes as they are.
bool write_console_text(std::string_view text);

// Whether standard output is a terminal that draws escape sequences (cursor
// moves, colour): on POSIX a terminal other than TERM=dumb; on Windows a
// console that takes them once asked to (virtual terminal processing, which
// is switched on here and put back at exit, as the code page is).
bool console_draws_escapes();

// Once per process; the restore runs at exit (a return from main or std::exit).
void use_utf8_console_output();

}  // namespace kavrin
