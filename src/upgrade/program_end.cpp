#include "upgrade/program_end.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "bootloader/console_keys.h"
#include "bootloader/msg.h"
#include "upgrade/threaded_task.h"
#include "util/clock.h"

namespace kavrin_upgrade {

void end_program_through_window() {
    msg::set_exit_handler([](int status) {
        QCoreApplication* app = QCoreApplication::instance();
        // No window yet, or on its own thread: the usual end (std::exit).
        if (!app || QThread::currentThread() == app->thread()) return;
        // Timers and objects of the window belong to its thread: only it may
        // end the event loop. main then ends the process with this status.
        QMetaObject::invokeMethod(app, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
        for (;;) kavrin::sleep(3600);
    });
}

int finish_program(int status) {
    std::fflush(nullptr);
    kavrin::restore_terminal();
    // A run still in progress is left where it is, without tearing down what
    // its thread still uses.
    if (ThreadedTask::running() > 0) std::quick_exit(status);
    return status;
}

}  // namespace kavrin_upgrade
