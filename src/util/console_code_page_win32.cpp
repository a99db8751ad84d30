#include "util/console_code_page.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <windows.h>

namespace kavrin {

namespace {

UINT earlier_code_page = 0;

void restore_code_page() {
    if (earlier_code_page != 0) SetConsoleOutputCP(earlier_code_page);
}

}  // namespace

bool write_console_text(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
    if (text.empty()) return true;
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    std::fflush(stdout);  // what the C runtime holds goes first
    const wchar_t* rest = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
        DWORD written = 0;
        // A console that takes nothing is gone (its close is seen by the
        // console's own events); the rest is dropped, never written twice.
        if (!WriteConsoleW(out, rest, left, &written, nullptr) || written == 0) break;
        rest += written;
        left -= written;
    }
    return true;
}

bool console_draws_escapes() {
    static std::once_flag once;
    static bool draws = false;
    std::call_once(once, [] {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return;
        if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
            draws = true;
            return;
        }
        if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return;  // an older console
        draws = true;
        static DWORD earlier_mode = mode;
        std::atexit([] { SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), earlier_mode); });
    });
    return draws;
}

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
