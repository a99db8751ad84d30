#pragma once
// The upgrade window's start: batch-mode test, root window, title, fixed
// size, icon, controller and event loop.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "upgrade/threaded_task.h"
#include "upgrade/upgrade_window.h"

namespace kavrin_upgrade {

// The root window: title for the mode (batch_mode), fixed size. The icon is
// set by start_gui.
std::unique_ptr<QWidget> make_root_window(int hw, int ver);

// Sets `path` as the icon of all of the program's windows. A missing or
// unreadable file prints one line and leaves the toolkit's default icon.
bool set_window_icon(const std::filesystem::path& path);

struct GuiOptions {
    int hw = 0;
    int ver = 0;
    RunFunction run;                                    // what each worker runs
    UnplugWait unplug_wait;                             // batch mode: till the programmed unit is gone
    std::optional<std::filesystem::path> resources;     // resource folder, if packaged
    bool set_icon = true;                               // false on macOS
    std::function<void(QWidget& root)> after_show;      // e.g. plug the virtual unit in
};

// Needs a QApplication. Runs the event loop until the root window is
// closed and returns the exit status: 0, or the status with which the event
// loop was ended (a "q" from the worker's wait for the bridge gives 1).
int start_gui(const GuiOptions& options);

}  // namespace kavrin_upgrade
