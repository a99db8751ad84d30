/*
 * Gives the window model its Qt side: the widgets, the timers, the boxes and the handling of a
 * close. Once the constructor has started the model, poll_timer leads to process_queue, which
 * hands over to the model unless a close question is open or a stopped run is being waited for.
 * That path and eventFilter share the flags asking, poll_due, stopping_run and run_ended. Both run
 * on the window's thread, while a worker reports through the status queue.
 */
#include "upgrade/upgrade_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "upgrade/close_during_run.h"
#include "upgrade/texts.h"
#include "util/console.h"

namespace kavrin_upgrade {

// The box runs an event loop of its own: the call returns only when the box is gone, but timers
// still fire and close events still arrive meanwhile.
void show_information_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

// No is the default button, so pressing Enter without reading lets the run go on.
bool ask_to_close_during_run(QWidget* parent) {
    return QMessageBox::warning(parent, QString::fromUtf8(CLOSE_QUESTION_TITLE), QString::fromUtf8(CLOSE_QUESTION),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

namespace {

// The size steps down until the longest line fits (fit_points).
QFont make_font(const FontSpec& spec, const QStringList& lines, int width) {
    QFont font = QApplication::font();
    if (!spec.family.empty()) font.setFamily(QString::fromStdString(spec.family));
    // Measures a copy of the font at each trial size and reports the width of the widest line.
    font.setPointSizeF(fit_points(spec.points, width, [&](double points) {
        QFont sized = font;
        sized.setPointSizeF(points);
        const QFontMetrics metrics(sized);
        int w = 0;
        for (const QString& l : lines) w = std::max(w, metrics.horizontalAdvance(l));
        return w;
    }));
    return font;
}

// Places `widget` in `row` of the window's single column, stretched across
// its width, with outer margins on both sides as the layout asks for.
QWidget* place(QGridLayout* grid, int row, QWidget* widget, int horizontal, int vertical) {
    // The cell is there to carry the margins, as the grid's own are zero. Adding it to the grid
    // gives it to the window, which deletes it.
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
    // The width left for text is the window's less the cell's margins and the label's own border
    // on both sides: a window of 600 with margins of 20 and a borderless label would leave 560.
    label->setFont(make_font(font, lines, WINDOW_WIDTH - 2 * margin - 2 * (label->margin() + label->frameWidth())));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

MyAppKavrinFirmwareUpgrade::MyAppKavrinFirmwareUpgrade(QWidget* parent, int hardware, int version,
                                                       RunFunction run_function, BoxShower show_box,
                                                       CloseAsker ask_to_close, UnplugWait unplug_wait)
    : QObject(parent),
      parent(parent),
      model(hardware, version, batch_mode, std::move(run_function),
            [this](const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run) {
                // A window that is closing starts no further run.
                if (!stopping_run) start_background_worker(queue, stoppable_run(run, run_stop));
            },
            Words::Window, std::move(unplug_wait)),
      box_shower(std::move(show_box)),
      close_asker(std::move(ask_to_close)) {
    parent->installEventFilter(this);
    // Fires once per start, so a poll follows only when the timer is armed again.
    poll_timer.setSingleShot(true);
    connect(&poll_timer, &QTimer::timeout, this, &MyAppKavrinFirmwareUpgrade::process_queue);
    connect(&bar_timer, &QTimer::timeout, this, &MyAppKavrinFirmwareUpgrade::step_bar);

    auto* grid = new QGridLayout(parent);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    const std::string& text = model.label_text();
    // Without a valid image only the error text is shown. Returning here means the model is not
    // started, and the status label and bar are not made, hence the null checks in show_status and
    // show_bar.
    if (!model.valid_image()) {
        place(grid, 0, make_label(text, FONT_NORMAL, "error", LABEL_ROW.horizontal, {text}), LABEL_ROW.horizontal,
              LABEL_ROW.vertical);
        grid->setRowStretch(1, 1);
        return;
    }

    place(grid, 0, make_label(text, FONT_NORMAL, "instruction", LABEL_ROW.horizontal, {text}), LABEL_ROW.horizontal,
          LABEL_ROW.vertical);
    label_status = make_label("", FONT_LARGE, "status", STATUS_ROW.horizontal, WindowModel::status_texts());
    const auto colour = [](Rgb c) { return QColor(c.r, c.g, c.b).name(); };
    label_status->setStyleSheet(QString("QLabel { color: %1; background-color: %2; }")
                                    .arg(colour(STATUS_TEXT_COLOUR), colour(STATUS_BACKGROUND)));
    place(grid, 1, label_status, STATUS_ROW.horizontal, STATUS_ROW.vertical);

    progress = new QProgressBar;
    progress->setObjectName("progress");
    progress->setOrientation(Qt::Horizontal);
    progress->setRange(0, BAR_MAXIMUM);
    progress->setValue(0);
    progress->setTextVisible(false);
    place(grid, 2, progress, BAR_ROW.horizontal, BAR_ROW.vertical);
    grid->setRowMinimumHeight(2, BAR_ROW.minimum_height);
    grid->setRowStretch(3, 1);  // the rows keep to the top, as a grid does

    // Comes last, because the model calls back into this object for its status line, bar and
    // timers, and the widgets must exist by then.
    model.start(*this);
}

void MyAppKavrinFirmwareUpgrade::show_status(const std::string& text) {
    text_status = QString::fromStdString(text);
    if (label_status) label_status->setText(text_status);
}

void MyAppKavrinFirmwareUpgrade::show_bar(int value) {
    if (progress) progress->setValue(value);
}

void MyAppKavrinFirmwareUpgrade::arm_poll(int milliseconds) { poll_timer.start(milliseconds); }

// Repeats until stopped, unlike the poll timer.
void MyAppKavrinFirmwareUpgrade::start_bar_timer(int milliseconds) { bar_timer.start(milliseconds); }

void MyAppKavrinFirmwareUpgrade::show_box(const std::string& title, const std::string& text) {
    box_shower(parent, QString::fromStdString(title), QString::fromStdString(text));
}

// Takes the same way as a close by the user, through eventFilter.
void MyAppKavrinFirmwareUpgrade::close_window() { parent->close(); }

void MyAppKavrinFirmwareUpgrade::process_queue() {
    // The question's own event loop lets this timer fire while it is open. The timer is
    // single-shot, so the poll must be noted or it would be lost.
    if (asking) {
        poll_due = true;  // taken once the question is answered, so no box opens over it
    } else if (stopping_run) {
        wait_for_the_stopped_run();
    } else {
        model.poll();
    }
}

// Returning true swallows the close event and the window stays; passing it to the base class lets
// the window close.
bool MyAppKavrinFirmwareUpgrade::eventFilter(QObject* watched, QEvent* event) {
    if (watched != parent || event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    // run_ended is tested as well as the state, because wait_for_the_stopped_run takes the last
    // code from the queue itself and the model, never told, may still say Upgrading.
    if (model.state() != WindowState::Upgrading || run_ended) {
        // Closes at once; from an open box too, which then starts nothing
        // more when it returns.
        if (!run_ended) model.window_closed();
        return QObject::eventFilter(watched, event);
    }
    event->ignore();
    // A further close while the question is open or the run is stopping is swallowed without
    // asking again.
    if (stopping_run || asking) return true;
    asking = true;
    const bool close_anyway = close_asker(parent);
    asking = false;
    if (close_anyway) {
        // Set before the run is told to stop, so that from here on process_queue waits for the end
        // instead of letting the model show an outcome.
        stopping_run = true;
        run_stop->window_closed();
        kavrin::line(CLOSING_LINE);
        wait_for_the_stopped_run();
    } else if (poll_due) {
        // The user chose to stay, so the poll held back during the question is made now; without
        // it polling would not resume.
        poll_due = false;
        model.poll();
    }
    return true;
}

void MyAppKavrinFirmwareUpgrade::wait_for_the_stopped_run() {
    poll_due = false;
    // USBCONNECT only reports progress and is skipped; any other code counts as the end of the
    // run. An empty queue arms the timer for another look, so the window is not blocked meanwhile.
    while (const auto code = model.queue().try_take()) {
        if (*code == cmd::USBCONNECT) continue;
        kavrin::line(CLOSED_LINE);
        // Must be set before the close below, which comes back through eventFilter and would
        // otherwise be swallowed.
        run_ended = true;
        poll_timer.stop();
        bar_timer.stop();
        parent->close();
        return;
    }
    poll_timer.start(POLL_INTERVAL_MS);
}

}  // namespace kavrin_upgrade
