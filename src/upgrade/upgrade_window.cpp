#include "upgrade/upgrade_window.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "upgrade/texts.h"

namespace kavrin_upgrade {

FontSpec FONT_NORMAL{"Times", 12};
FontSpec FONT_LARGE{"Times", 12};
bool batch_mode = false;

void choose_fonts(bool macos) {
    if (macos) {
        FONT_NORMAL = {QString(), 12};
        FONT_LARGE = {QString(), 14};
    } else {
        FONT_NORMAL = {"Times", 12};
        FONT_LARGE = {"Times", 12};
    }
}

void show_information_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

namespace {

constexpr double MIN_POINTS = 8;

// The window is 520 pixels wide and cannot grow, so where the desktop maps a
// family onto a wider face than intended, the size steps down until the
// longest line fits the space between the margins.
QFont make_font(const FontSpec& spec, const QStringList& lines, int width) {
    QFont font = QApplication::font();
    if (!spec.family.isEmpty()) font.setFamily(spec.family);
    font.setPointSizeF(spec.points);
    auto widest = [&] {
        const QFontMetrics metrics(font);
        int w = 0;
        for (const QString& l : lines) w = std::max(w, metrics.horizontalAdvance(l));
        return w;
    };
    while (font.pointSizeF() > MIN_POINTS && widest() > width) font.setPointSizeF(font.pointSizeF() - 0.5);
    return font;
}

// Places `widget` in `row` of the window's single column, stretched across
// its width, with outer margins on both sides as the layout asks for.
QWidget* place(QGridLayout* grid, int row, QWidget* widget, int horizontal, int vertical) {
    auto* cell = new QWidget;
    auto* box = new QVBoxLayout(cell);
    box->setContentsMargins(horizontal, vertical, horizontal, vertical);
    box->addWidget(widget);
    grid->addWidget(cell, row, 0);
    return cell;
}

// `texts`: everything the label will show, so that its font fits them all.
QLabel* make_label(const std::string& text, const FontSpec& font, const char* name, int margin,
                   const std::vector<std::string>& texts) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setObjectName(name);
    QStringList lines;
    for (const auto& t : texts) lines += QString::fromStdString(t).split('\n');
    label->setFont(make_font(font, lines, WINDOW_WIDTH - 2 * margin - 2 * (label->margin() + label->frameWidth())));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

MyAppKavrinFirmwareUpgrade::MyAppKavrinFirmwareUpgrade(QWidget* parent, int hardware, int version,
                                                       RunFunction run_function, BoxShower show_box)
    : QObject(parent),
      parent(parent),
      queue(std::make_shared<cmd::StatusQueue>()),
      version(version),
      run_function(std::move(run_function)),
      show_box(std::move(show_box)) {
    poll_timer.setSingleShot(true);
    poll_timer.setInterval(POLL_INTERVAL_MS);
    connect(&poll_timer, &QTimer::timeout, this, &MyAppKavrinFirmwareUpgrade::process_queue);
    bar_timer.setInterval(BAR_STEP_MS);
    connect(&bar_timer, &QTimer::timeout, this, &MyAppKavrinFirmwareUpgrade::step_bar);

    auto* grid = new QGridLayout(parent);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    const auto sentence = model_sentence(hardware);
    if (!sentence) {
        place(grid, 0, make_label(ERROR_TEXT, FONT_NORMAL, "error", 10, {ERROR_TEXT}), 10, 10);
        grid->setRowStretch(1, 1);
        return;
    }

    const std::string instructions = instruction_text(*sentence);
    place(grid, 0, make_label(instructions, FONT_NORMAL, "instruction", 10, {instructions}), 10, 10);
    label_status = make_label("", FONT_LARGE, "status", 15,
                              {STATUS_WAITING_FIRST, STATUS_WAITING_NEXT, STATUS_UPGRADING, STATUS_SUCCESS,
                               STATUS_FAILED, STATUS_DISCONNECTED});
    label_status->setStyleSheet("QLabel { color: blue; background-color: lightgrey; }");
    place(grid, 1, label_status, 15, 10);
    set_text_status(QString::fromStdString(STATUS_WAITING_FIRST));

    progress = new QProgressBar;
    progress->setObjectName("progress");
    progress->setOrientation(Qt::Horizontal);
    progress->setRange(0, BAR_MAXIMUM);
    progress->setValue(0);
    progress->setTextVisible(false);
    place(grid, 2, progress, 10, 10);
    grid->setRowMinimumHeight(2, 30);
    grid->setRowStretch(3, 1);  // the rows keep to the top, as a grid does

    start_worker();
    arm_poll();
}

void MyAppKavrinFirmwareUpgrade::set_text_status(const QString& text) {
    text_status = text;
    if (label_status) label_status->setText(text);
}

void MyAppKavrinFirmwareUpgrade::start_worker() {
    ++started;
    ThreadedTask(queue, run_function).start();
}

void MyAppKavrinFirmwareUpgrade::start_bar() { bar_timer.start(); }

void MyAppKavrinFirmwareUpgrade::stop_bar() {
    bar_timer.stop();
    if (progress) progress->setValue(0);
}

void MyAppKavrinFirmwareUpgrade::step_bar() {
    if (progress) progress->setValue((progress->value() + 1) % BAR_MAXIMUM);
}

void MyAppKavrinFirmwareUpgrade::process_queue() {
    poll_timer.stop();  // this poll is the pending one; each branch re-arms as it must
    const auto code = queue->try_take();
    if (!code) {
        arm_poll();
        return;
    }
    if (*code == cmd::USBCONNECT) {
        arm_poll();
        start_bar();
        set_text_status(QString::fromStdString(STATUS_UPGRADING));
        return;
    }
    const auto outcome = final_outcome(*code, version, batch_mode);
    if (!outcome) {
        // Not a code a run posts; keep polling.
        arm_poll();
        return;
    }
    stop_bar();
    set_text_status(QString::fromStdString(outcome->status));
    // No poll is pending while the box is shown, so no further code is taken.
    show_box(parent, QString::fromStdString(outcome->box_title), QString::fromStdString(outcome->box_text));
    if (*code == cmd::SUCCESS && batch_mode) {
        set_text_status(QString::fromStdString(STATUS_WAITING_NEXT));
        start_worker();
        arm_poll();
        return;
    }
    parent->close();
}

}  // namespace kavrin_upgrade
