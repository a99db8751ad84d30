// The Win32 face with fake runs, on a display (scripts/test-windows runs it
// on an Xvfb display under Wine: Wine makes no window without one).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "prog/prog.h"
#include "util/worker_stop.h"
#include "upgrade/close_during_run.h"
#include "upgrade/texts.h"
#include "upgrade/win32_window.h"
#include "upgrade/window_model.h"

// After the project's headers: windows.h defines ERROR and other names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

using namespace kavrin_upgrade;

namespace {

// Real time: the window's timers and the worker's thread run on the
// system's clock. Each wait is for a window to show, bounded generously.
constexpr ULONGLONG SHOW_LIMIT_MS = 60000;

struct BoxSearch {
    HWND found = nullptr;
};

BOOL CALLBACK find_box(HWND hwnd, LPARAM param) {
    wchar_t name[16] = {};
    GetClassNameW(hwnd, name, 16);
    if (lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(hwnd)) {
        reinterpret_cast<BoxSearch*>(param)->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Polls `ready` until it holds or the limit.
template <class Ready>
bool wait_until(Ready ready) {
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < SHOW_LIMIT_MS) {
        if (ready()) return true;
        Sleep(10);
    }
    return false;
}

// The message box on the window's thread, once it shows.
HWND wait_for_box(DWORD thread) {
    HWND found = nullptr;
    wait_until([&] {
        BoxSearch search;
        EnumThreadWindows(thread, find_box, reinterpret_cast<LPARAM>(&search));
        return (found = search.found) != nullptr;
    });
    return found;
}

std::string text_of(HWND hwnd) {
    wchar_t text[256] = {};
    GetWindowTextW(hwnd, text, 256);
    char utf8[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    return utf8;
}

// What the window's thread saw when the window was destroyed.
std::atomic<HWND> watched_window{nullptr};
std::atomic<HWND> open_box{nullptr};
std::atomic<bool> destroyed_under_box{false};

LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam) {
    // Called as DestroyWindow begins, before the windows it owns go.
    if (code == HCBT_DESTROYWND && reinterpret_cast<HWND>(wparam) == watched_window.load()) {
        const HWND box = open_box.load();
        destroyed_under_box = box && IsWindow(box);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// A worker ends the program (as msg's exit does through the window) while
// the final box is open: the window stays under the box, the box is closed
// by OK, then the program ends with the worker's status; in batch mode no
// further run starts. Before, the window was destroyed under the open box
// and batch mode started the next run on it.
TEST(Win32Window, EndOfProgramWhileTheBoxIsOpenWaitsForTheBox) {
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single");
        batch_mode = batch;
        watched_window = nullptr;
        open_box = nullptr;
        destroyed_under_box = false;
        std::atomic<int> runs{0};
        std::thread user;
        HHOOK hook = nullptr;
        Win32GuiOptions options;
        options.hw = prog::hw;
        options.ver = prog::ver;
        options.run = [&](cmd::StatusQueue&) {
            ++runs;
            return batch;  // success in batch mode (its box is followed by the next run), else a failure
        };
        options.after_show = [&] {
            const DWORD thread = GetCurrentThreadId();
            const HWND window = FindWindowW(WIN32_WINDOW_CLASS, nullptr);
            watched_window = window;
            hook = SetWindowsHookExW(WH_CBT, on_cbt, nullptr, thread);
            user = std::thread([thread, window] {
                const HWND box = wait_for_box(thread);
                if (!box) return;
                open_box = box;
                // Both land in the window thread's queue in this order: the
                // end first, while the box is still open, then OK.
                PostMessageW(window, END_PROGRAM_MESSAGE, 3, 0);
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            });
        };
        const int status = start_gui_win32(options);
        if (user.joinable()) user.join();
        if (hook) UnhookWindowsHookEx(hook);
        ASSERT_NE(open_box.load(), nullptr) << "no box showed";
        EXPECT_EQ(status, 3);
        EXPECT_FALSE(destroyed_under_box);
        // A run started before the end has gone through its run function
        // once no worker is left.
        const ULONGLONG start = GetTickCount64();
        while (ThreadedTask::running() > 0 && GetTickCount64() - start < SHOW_LIMIT_MS) Sleep(5);
        EXPECT_EQ(runs, 1);
    }
    batch_mode = false;
}

// Closing the window while a unit is being written asks first: "No" keeps
// the run going; "Yes" stops it at its next safe point (here the fake run's
// only one) and the window closes once it has ended, with status 0.
TEST(Win32Window, ClosingDuringARunAsksAndStopsTheRunAtItsNextSafePoint) {
    batch_mode = false;
    std::atomic<bool> stopped{false};
    std::atomic<bool> asked{false}, ran_on_after_no{false};
    std::thread user;
    Win32GuiOptions options;
    options.hw = prog::hw;
    options.ver = prog::ver;
    options.run = [&](cmd::StatusQueue& queue) {
        queue.put(cmd::USBCONNECT);
        try {
            for (;;) {
                kavrin::stop_if_requested();  // between two writes, say
                Sleep(2);
            }
        } catch (const kavrin::WorkerStopped&) {
            stopped = true;
            throw;
        }
        return true;
    };
    options.after_show = [&] {
        const DWORD thread = GetCurrentThreadId();
        const HWND window = FindWindowW(WIN32_WINDOW_CLASS, nullptr);
        user = std::thread([&, thread, window] {
            const HWND status = GetDlgItem(window, ID_STATUS);
            if (!wait_until([&] { return text_of(status) == STATUS_UPGRADING; })) return;
            PostMessageW(window, WM_CLOSE, 0, 0);
            HWND box = wait_for_box(thread);
            if (!box || text_of(box) != CLOSE_QUESTION_TITLE) return;
            asked = true;
            PostMessageW(box, WM_COMMAND, IDNO, 0);
            wait_until([&] { return !IsWindow(box); });
            ran_on_after_no = IsWindow(window) && !stopped && text_of(status) == STATUS_UPGRADING;
            PostMessageW(window, WM_CLOSE, 0, 0);
            box = wait_for_box(thread);
            if (box) PostMessageW(box, WM_COMMAND, IDYES, 0);
        });
    };
    const int status = start_gui_win32(options);
    if (user.joinable()) user.join();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(ran_on_after_no);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(status, 0);
}

}  // namespace
