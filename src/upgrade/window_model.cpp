#include "upgrade/window_model.h"

#include "upgrade/texts.h"

namespace kavrin_upgrade {

FontSpec FONT_NORMAL{"Times", 12};
FontSpec FONT_LARGE{"Times", 12};
bool batch_mode = false;

void choose_fonts(bool macos) {
    if (macos) {
        FONT_NORMAL = {"", 12};
        FONT_LARGE = {"", 14};
    } else {
        FONT_NORMAL = {"Times", 12};
        FONT_LARGE = {"Times", 12};
    }
}

void start_background_worker(const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run) {
    ThreadedTask(queue, run).start();
}

const std::vector<std::string>& WindowModel::status_texts() {
    static const std::vector<std::string> texts = {STATUS_WAITING_FIRST, STATUS_WAITING_NEXT, STATUS_UPGRADING,
                                                   STATUS_SUCCESS,       STATUS_FAILED,       STATUS_DISCONNECTED};
    return texts;
}

WindowModel::WindowModel(int hardware, int version, bool batch, RunFunction run, WorkerStarter starter)
    : version_(version),
      batch_(batch),
      title_(window_title(hardware, version, batch)),
      run_(std::move(run)),
      starter_(std::move(starter)) {
    const auto sentence = model_sentence(hardware);
    valid_ = sentence.has_value();
    label_ = valid_ ? instruction_text(*sentence) : ERROR_TEXT;
    state_ = valid_ ? WindowState::Waiting : WindowState::InvalidImage;
    if (valid_) status_ = STATUS_WAITING_FIRST;
}

void WindowModel::start(WindowFace& face) {
    face_ = &face;
    // A model outside the table: the error label stays until the user
    // closes the window; no run, no poll.
    if (!valid_) return;
    face_->show_status(status_);
    face_->show_bar(bar_);
    start_worker();
    arm_poll();
}

void WindowModel::set_status(const std::string& text) {
    status_ = text;
    face_->show_status(text);
}

void WindowModel::arm_poll() {
    poll_armed_ = true;
    face_->arm_poll(POLL_INTERVAL_MS);
}

void WindowModel::start_bar() {
    bar_running_ = true;
    face_->start_bar_timer(BAR_STEP_MS);
}

void WindowModel::stop_bar() {
    // Stopping also empties the bar, so a batch run that follows starts
    // from an empty bar.
    bar_running_ = false;
    face_->stop_bar_timer();
    bar_ = 0;
    face_->show_bar(bar_);
}

void WindowModel::start_worker() {
    ++started_;
    starter_(queue_, run_);
}

void WindowModel::step_bar() {
    if (!face_ || !bar_running_) return;  // a tick that was already queued when the bar stopped
    bar_ = (bar_ + 1) % BAR_MAXIMUM;
    face_->show_bar(bar_);
}

void WindowModel::poll() {
    if (!face_ || closed_ || state_ == WindowState::InvalidImage) return;
    // This poll is the pending one (or stands in for it); each branch
    // re-arms as it must.
    if (poll_armed_) face_->cancel_poll();
    poll_armed_ = false;
    const auto code = queue_->try_take();
    if (!code) {
        arm_poll();
        return;
    }
    if (*code == cmd::USBCONNECT) {
        arm_poll();
        start_bar();
        state_ = WindowState::Upgrading;
        set_status(STATUS_UPGRADING);
        return;
    }
    const auto outcome = final_outcome(*code, version_, batch_);
    if (!outcome) {
        // Not a code a run posts; keep polling.
        arm_poll();
        return;
    }
    state_ = WindowState::Final;
    stop_bar();
    set_status(outcome->status);
    // No poll is pending while the box is shown, so no further code is taken.
    face_->show_box(outcome->box_title, outcome->box_text);
    if (*code == cmd::SUCCESS && batch_) {
        state_ = WindowState::Waiting;
        set_status(STATUS_WAITING_NEXT);
        start_worker();
        arm_poll();
        return;
    }
    closed_ = true;
    face_->close_window();
}

}  // namespace kavrin_upgrade
