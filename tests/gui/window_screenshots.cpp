// Draws the upgrade window in each of its states into PNG files, for the
// README. Run under a display (Xvfb will do):
//   xvfb-run -s "-screen 0 800x600x24" build/bin/window_screenshots docs
// Codes are posted by hand; each box is shown over the window and the
// screen area of both is saved.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "upgrade/start_gui.h"
#include "upgrade/texts.h"
#include "upgrade/upgrade_window.h"

using namespace kavrin_upgrade;

namespace {

QString folder;

// The workers never post: every code in the pictures is posted by hand.
bool wait_forever(cmd::StatusQueue&) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void settle() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
}

void save(const QRect& area, const QString& name) {
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                                      area.height());
    const QString path = folder + "/" + name + ".png";
    std::printf("%s %s\n", qPrintable(path), shot.save(path) ? "written" : "FAILED");
}

// One window in a state: `codes` are taken one poll each; a box, if one
// comes, is saved together with the window under `name`.
void shoot(const QString& name, const std::vector<std::string>& codes, bool batch = false, int steps = 0,
           int hw = 5047) {
    batch_mode = batch;
    auto root = make_root_window(hw, 74);
    root->move(0, 0);
    bool boxed = false;
    auto* app = new MyAppKavrinFirmwareUpgrade(
        root.get(), hw, 74, wait_forever,
        [&](QWidget* parent, const QString& title, const QString& text) {
            QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
            box.show();
            settle();
            save(root->frameGeometry().united(box.frameGeometry()), name);
            boxed = true;
        });
    root->show();
    settle();
    for (const auto& c : codes) {
        app->status_queue().put(c);
        app->process_queue();
    }
    for (int i = 0; i < steps; ++i) app->step_bar();
    settle();
    if (!boxed) save(root->frameGeometry(), name);
    batch_mode = false;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    folder = argc > 1 ? argv[1] : ".";
    set_window_icon(std::string(KAVRIN_SOURCE_DIR) + "/src/upgrade/kavrin.ico");
    shoot("window-waiting", {});
    shoot("window-upgrading", {cmd::USBCONNECT}, false, 420);
    shoot("window-success", {cmd::USBCONNECT, cmd::SUCCESS});
    shoot("window-success-batch", {cmd::USBCONNECT, cmd::SUCCESS}, true);
    shoot("window-usbdisconnect", {cmd::USBCONNECT, cmd::USBDISCONNECT});
    shoot("window-error", {cmd::USBCONNECT, cmd::ERROR});
    shoot("window-wrong-hardware", {cmd::USBCONNECT, cmd::WRONG_HARDWARE});
    shoot("window-invalid-image", {}, false, 0, 5048);
    std::fflush(nullptr);
    std::quick_exit(0);  // the waiting workers are left as they are
}
