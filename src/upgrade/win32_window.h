#pragma once
// The Win32 face of the upgrade window (window_model.h decides): the
// system's own controls, the icon built into the program, timers on the
// window's thread, modal boxes with one OK button.
#include <functional>
#include <string>

#include "upgrade/threaded_task.h"

namespace kavrin_upgrade {

// Window class and control ids, for a program that drives the window.
inline constexpr wchar_t WIN32_WINDOW_CLASS[] = L"KavrinUpgradeWindow";
inline constexpr int ID_LABEL = 100;   // the instructions, or the error label
inline constexpr int ID_STATUS = 101;  // the status line
inline constexpr int ID_BAR = 102;     // the progress bar
inline constexpr int ID_ICON = 1;      // the icon resource
// Posted to the window by a worker that ends the program (wParam: status);
// WM_APP + 1.
inline constexpr unsigned END_PROGRAM_MESSAGE = 0x8000 + 1;

struct Win32GuiOptions {
    int hw = 0;
    int ver = 0;
    RunFunction run;                 // what each worker runs
    UnplugWait unplug_wait;          // batch mode: till the programmed unit is gone
    std::function<void()> after_show;  // e.g. plug the virtual unit in
};

// One window at a time per user session: true for the first; a second
// start brings the first window (or its box) to the front and gets false.
bool first_window_of_session();

// The batch-mode test, the window, its controller and the message loop.
// Returns 0 when the window was closed, or the status with which a worker
// ended the program through the window.
int start_gui_win32(const Win32GuiOptions& options);

// kavrin::widen with line ends as CR LF (what the controls and boxes expect).
std::wstring widen_text(const std::string& text);

}  // namespace kavrin_upgrade
