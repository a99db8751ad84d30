/*
 * Passes each Qt message to the run log first, then to the handler that was installed before, or
 * to standard error when there was none. A fatal message while `starting` is set takes another
 * path and ends the process.
 */
#include "upgrade/toolkit_messages.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upgrade/program_end.h"
#include "upgrade/run_log.h"
#include "util/console.h"

namespace kavrin_upgrade {

namespace {

QtMessageHandler previous_handler = nullptr;
// Atomic, because Qt calls the handler on whichever thread logs a message.
std::atomic<bool> starting{false};

// The display the toolkit was asked to use, for the message.
std::string display_name() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const QByteArray value = qgetenv(name);
        // A value that begins with "xcb" names a platform plugin, not a display, so the search
        // goes on to the next variable.
        if (!value.isEmpty() && !(std::string(name) == "QT_QPA_PLATFORM" && value.startsWith("xcb")))
            return value.toStdString();
    }
    return "(none)";
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    write_run_log_line(text.toStdString());
    if (type == QtFatalMsg && starting) {
        kavrin::line("kavrin_upgrade: cannot open the display " + display_name() + "; no window can be shown.");
        std::fflush(nullptr);
        // Nothing of the toolkit is torn down: it is half made.
        end_process_now(1);
    }
    if (previous_handler) {
        previous_handler(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    }
}

}  // namespace

void watch_toolkit_messages() {
    QtMessageHandler previous = qInstallMessageHandler(on_message);
    // A second call gets on_message itself back; storing it would make the handler call itself
    // without end.
    if (previous != on_message) previous_handler = previous;
}

void toolkit_starting() { starting = true; }
void toolkit_started() { starting = false; }

}  // namespace kavrin_upgrade
