// kavrin_upgrade.exe: the firmware upgrader's window on Windows. A GUI
// program (no console window of its own); started from a console it writes
// its lines there, and always to the run log. No arguments; --simulate runs
// it against the virtual unit.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bootloader/link/msg.h"
#include "prog/prog.h"
#include "sim/simulation_faults.h"
#include "upgrade/default_task.h"
#include "upgrade/program_end.h"
#include "upgrade/resources.h"
#include "upgrade/run_log.h"
#include "upgrade/simulate.h"
#include "upgrade/win32_window.h"
#include "upgrade/window_arguments.h"
#include "upgrade/window_model.h"
#include "util/console.h"

// After the project's headers: windows.h defines ERROR and other names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

bool usable(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// A GUI program has no console of its own. Where its output already goes
// somewhere (a file, a pipe) it stays there; started from a console window
// it writes into that console. Says whether its output goes anywhere.
bool attach_parent_console() {
    if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE)) return true;
    const bool had_output = usable(STD_OUTPUT_HANDLE);
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return had_output;
    if (!usable(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
    if (!usable(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
    return true;
}

// Started without a console (from a shortcut, say), the usage or a wrong
// argument would go nowhere: it is shown in a box.
void show_in_box(const std::string& text, bool error) {
    MessageBoxW(nullptr, kavrin_upgrade::widen_text(text).c_str(), L"kavrin_upgrade",
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

std::filesystem::path executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool has_output = attach_parent_console();
    const auto arguments = kavrin_upgrade::read_window_arguments(argc, argv, kavrin::sim::simulation_fault_names());
    if (arguments.exit_status) {
        if (!has_output) show_in_box(arguments.said, *arguments.exit_status != 0);
        return *arguments.exit_status;
    }
    const bool simulate = arguments.simulate;
    if (!kavrin_upgrade::first_window_of_session()) return 0;

    // Every run's console also goes to a dated file in the user's data
    // folder, for support.
    kavrin_upgrade::start_run_log();

    // Loading the units: the link's set-up, then the window's fonts.
    msg::setup(msg::SetupFor::Window);
    kavrin_upgrade::choose_fonts(msg::is_macos());

    // An installed program names its resource folder.
    if (const auto resources = kavrin_upgrade::resource_folder(executable_path())) {
        kavrin::line(resources->string());
    }
    kavrin_upgrade::end_program_through_window();

    kavrin_upgrade::Win32GuiOptions options;
    options.hw = prog::hw;
    options.ver = prog::ver;
    options.run = kavrin_upgrade::default_run();
    options.unplug_wait = kavrin_upgrade::default_unplug_wait();
    if (simulate) {
        auto simulation = kavrin_upgrade::simulate_unit(kavrin_upgrade::simulate_plug_delay(), arguments.sim_fault);
        options.after_show = simulation.plug_in;
        options.unplug_wait = simulation.unplug_wait;
    }
    // Closing the window ends the process at once, a run in progress
    // included.
    return kavrin_upgrade::finish_program(kavrin_upgrade::start_gui_win32(options));
}
