#pragma once
// The console programs print UTF-8 (file names above all). A Windows console
// shows what it is given in its output code page, the OEM one unless told
// otherwise, so a name beyond ASCII came out garbled ("Ã¼" for "ü"). Each
// console program switches its console to UTF-8 at start; the earlier code
// page is put back when the program ends, so the console it leaves behind is
// as it was. Nothing is done elsewhere.
namespace kavrin {

// Once per process; the restore runs at exit (a return from main or std::exit).
void use_utf8_console_output();

}  // namespace kavrin
