#include "bootloader/run/console_break.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace msg {

namespace {

std::atomic<void (*)(int)> on_break_call{nullptr};
std::atomic<void (*)()> on_close_call{nullptr};

// Longer than the program takes to stop at a safe point and write its
// records; the system ends the process earlier anyway (about 5 s after a
// close, longer at logoff and shutdown).
constexpr DWORD CLOSE_WAIT_MS = 30000;

BOOL WINAPI on_control(DWORD event) {
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        const auto close = on_close_call.load();
        if (!close) return FALSE;
        close();
        // Returning would end the process now: the program ends itself
        // meanwhile, from its own thread, once its runs have stopped.
        Sleep(CLOSE_WAIT_MS);
        return TRUE;
    }
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    const auto call = on_break_call.load();
    if (!call) return FALSE;
    call(SIGINT);
    return TRUE;  // handled: the handlers after this one (the C run-time's) are not called
}

}  // namespace

void hold_console_break(void (*on_break)(int), void (*on_close)()) {
    on_break_call = on_break;
    on_close_call = on_close;
    // Handlers run last added first: this one goes before the C run-time's.
    SetConsoleCtrlHandler(on_control, TRUE);
}

void release_console_break() {
    SetConsoleCtrlHandler(on_control, FALSE);
    on_break_call = nullptr;
    on_close_call = nullptr;
}

}  // namespace msg
