/*
 * Puts the upgrade window together and runs the Qt event loop. start_gui settles batch_mode first,
 * because the title and the controller both take it from there. The controller fills the root
 * window before it is shown, and after_show runs once it is.
 */
#include "upgrade/start_gui.h"

#include <QApplication>
#include <QIcon>
#include <QImageReader>

#include "upgrade/resources.h"
#include "upgrade/texts.h"
#include "upgrade/upgrade_window.h"
#include "util/console.h"

namespace kavrin_upgrade {

std::unique_ptr<QWidget> make_root_window(int hw, int ver) {
    auto root = std::make_unique<QWidget>();
    root->setWindowTitle(QString::fromStdString(window_title(hw, ver, batch_mode)));
    // Equal minimum and maximum sizes keep the user from resizing the window.
    root->setMinimumSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    root->setMaximumSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    return root;
}

bool set_window_icon(const std::filesystem::path& path) {
    QImageReader reader(QString::fromStdString(path.string()));
    // Checked beforehand, because QIcon reports no error for a file it cannot load.
    if (!reader.canRead()) {
        kavrin::line("Icon " + path.string() + " not found or unreadable; going without it.");
        return false;
    }
    QApplication::setWindowIcon(QIcon(QString::fromStdString(path.string())));
    return true;
}

int start_gui(const GuiOptions& options) {
    if (batch_mode_asked()) batch_mode = true;
    auto root = make_root_window(options.hw, options.ver);
    kavrin::line(qVersion());
    if (options.set_icon) set_window_icon(icon_path(options.resources));
    // The root window is its QObject parent and deletes it, so no pointer is kept here.
    new MyAppKavrinFirmwareUpgrade(root.get(), options.hw, options.ver, options.run, show_information_box,
                                   ask_to_close_during_run, options.unplug_wait);
    root->show();
    if (options.after_show) options.after_show(*root);
    // 0 when the window was closed; the status of a program end that came
    // from a worker otherwise (see program_end.h).
    return QApplication::exec();
}

}  // namespace kavrin_upgrade
