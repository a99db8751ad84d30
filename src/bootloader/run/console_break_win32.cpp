#include "bootloader/run/console_break.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace msg {

namespace {

std::atomic<void (*)(int)> on_break_call{nullptr};

BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    const auto call = on_break_call.load();
    if (!call) return FALSE;
    call(SIGINT);
    return TRUE;  // handled: the handlers after this one (the C run-time's) are not called
}

}  // namespace

void hold_console_break(void (*on_break)(int)) {
    on_break_call = on_break;
    // Handlers run last added first: this one goes before the C run-time's.
    SetConsoleCtrlHandler(on_control, TRUE);
}

void release_console_break() {
    SetConsoleCtrlHandler(on_control, FALSE);
    on_break_call = nullptr;
}

}  // namespace msg
