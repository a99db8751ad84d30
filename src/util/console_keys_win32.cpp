// Console key polling on Windows: the C run-time's _kbhit and _getch on the
// process's console. The console keeps its own mode (no raw mode to enter or
// put back), and Ctrl-C stays the console interrupt.
#include <conio.h>
#include <io.h>
#include <windows.h>

#include "util/conio_keys.h"
#include "util/console_keys.h"

namespace kavrin {

// A console, not just any character device: _isatty also says yes to NUL.
bool console_key_polling_available(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool console_attached() { return GetConsoleWindow() != nullptr; }

std::unique_ptr<KeySource> make_console_key_source() {
    if (!console_key_polling_available(0)) return std::make_unique<NoKeys>();
    return std::make_unique<ConioKeys>([] { return _kbhit() != 0; }, [] { return _getch(); });
}

void restore_terminal() {}

}  // namespace kavrin
