// Draws the upgrade window in each of its states into PNG files, for the
// end user's documentation (docs/end-user.md). Run under a display (Xvfb will do):
//   xvfb-run -s "-screen 0 800x600x24" build/bin/window_screenshots docs
// Codes are posted by hand; each box is drawn over the window with both
// titles.
#include <QApplication>
#include <QMessageBox>
#include <QPainter>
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

constexpr int BAR = 24;  // a plain title bar: Xvfb runs no window manager to draw one

void title_bar(QPainter& painter, const QRect& area, const QString& title) {
    painter.fillRect(area, QColor(0x3b, 0x4a, 0x5e));
    painter.setPen(Qt::white);
    painter.drawText(area.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, title);
}

// The window with its title, and the box (if any) with its title over the
// window's middle, as a desktop shows them.
void save(QWidget& root, QWidget* box, const QString& name) {
    const QPixmap window = root.grab();
    QPixmap canvas(window.width(), window.height() + BAR);
    QPainter painter(&canvas);
    title_bar(painter, QRect(0, 0, window.width(), BAR), root.windowTitle());
    painter.drawPixmap(0, BAR, window);
    if (box) {
        const QPixmap inner = box->grab();
        const int x = (canvas.width() - inner.width()) / 2;
        const int y = (canvas.height() - inner.height() - BAR) / 2;
        painter.setPen(QColor(0x3b, 0x4a, 0x5e));
        painter.drawRect(x - 1, y - 1, inner.width() + 1, inner.height() + BAR + 1);
        title_bar(painter, QRect(x, y, inner.width(), BAR), box->windowTitle());
        painter.drawPixmap(x, y + BAR, inner);
    }
    painter.end();
    const QString path = folder + "/" + name + ".png";
    std::printf("%s %s\n", qPrintable(path), canvas.save(path) ? "written" : "FAILED");
}

// One window in a state: `codes` are taken one poll each; a box, if one
// comes, is saved together with the window under `name`.
void shoot(const QString& name, const std::vector<std::string>& codes, bool batch = false, int steps = 0,
           int hw = 5047) {
    batch_mode = batch;
    auto root = make_root_window(hw, 74);
    bool boxed = false;
    auto* app = new MyAppKavrinFirmwareUpgrade(
        root.get(), hw, 74, wait_forever,
        [&](QWidget* parent, const QString& title, const QString& text) {
            QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
            box.show();
            settle();
            save(*root, &box, name);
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
    if (!boxed) save(*root, nullptr, name);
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
