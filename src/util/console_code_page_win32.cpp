#include "util/console_code_page.h"

#include <cstdlib>
#include <mutex>

#include <windows.h>

namespace kavrin {

namespace {

UINT earlier_code_page = 0;

void restore_code_page() {
    if (earlier_code_page != 0) SetConsoleOutputCP(earlier_code_page);
}

}  // namespace

void use_utf8_console_output() {
    static std::once_flag once;
    std::call_once(once, [] {
        const UINT earlier = GetConsoleOutputCP();
        // 0: no console at all; CP_UTF8: nothing to change or to put back.
        if (earlier == 0 || earlier == CP_UTF8) return;
        if (!SetConsoleOutputCP(CP_UTF8)) return;
        earlier_code_page = earlier;
        std::atexit(restore_code_page);
    });
}

}  // namespace kavrin
