#include "upgrade/program_end.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include "bootloader/link/msg.h"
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

}  // namespace kavrin_upgrade
