// kavrin_upgrade: the firmware upgrader's window. No arguments; --simulate
// runs it against the virtual unit.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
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
#include "upgrade/single_window.h"
#include "upgrade/start_gui.h"
#include "upgrade/toolkit_messages.h"
#include "upgrade/upgrade_window.h"
#include "upgrade/window_arguments.h"
#include "util/console.h"

namespace {

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
    return std::filesystem::absolute(argv0, ec);
}

// Without a display the toolkit would abort; say what is missing instead.
bool display_available() {
#if defined(__linux__)
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = kavrin_upgrade::read_window_arguments(argc, argv, kavrin::sim::simulation_fault_names());
    if (arguments.exit_status) return *arguments.exit_status;
    const bool simulate = arguments.simulate;

    // Every run's console also goes to a dated file in the user's data
    // folder, for support.
    kavrin_upgrade::start_run_log();
    kavrin_upgrade::watch_toolkit_messages();

    // Loading the units: the link's set-up, then the window's fonts.
    msg::setup(msg::SetupFor::Window);
    const bool macos = msg::is_macos();
    kavrin_upgrade::choose_fonts(macos);

    // A packaged program names its resource folder; on macOS its console
    // then goes to the debug files.
    const auto resources = kavrin_upgrade::resource_folder(executable_path(argv[0]));
    if (resources) {
        kavrin::line(resources->string());
        if (macos) kavrin_upgrade::redirect_console("/tmp/debug.txt", "/tmp/debug_err.txt");
    }

    if (!display_available()) {
        kavrin::line("kavrin_upgrade: no display to open the window on (DISPLAY is not set).");
        return kavrin_upgrade::finish_program(1);
    }
    kavrin_upgrade::toolkit_starting();  // a display that cannot be reached ends here, with status 1
    QApplication app(argc, argv);
    kavrin_upgrade::toolkit_started();
    // One window per session: a second start brings the first forward.
    const auto single_window = kavrin_upgrade::first_window_of_session(kavrin_upgrade::single_window_name(),
                                                                       kavrin_upgrade::bring_windows_forward);
    if (!single_window) return kavrin_upgrade::finish_program(0);
    kavrin_upgrade::end_program_through_window();

    kavrin_upgrade::GuiOptions options;
    options.hw = prog::hw;
    options.ver = prog::ver;
    options.run = kavrin_upgrade::default_run();
    options.resources = resources;
    options.set_icon = !macos;
    options.unplug_wait = kavrin_upgrade::default_unplug_wait();
    if (simulate) {
        auto simulation = kavrin_upgrade::simulate_unit(kavrin_upgrade::simulate_plug_delay(), arguments.sim_fault);
        options.after_show = [plug = simulation.plug_in](QWidget&) { plug(); };
        options.unplug_wait = simulation.unplug_wait;
    }
    // Closing the window ends the process at once, a run in progress
    // included; the terminal is put back on every way out.
    return kavrin_upgrade::finish_program(kavrin_upgrade::start_gui(options));
}
