#include "upgrade/window_model.h"

#include <algorithm>

#include "upgrade/texts.h"
#include "util/console.h"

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

double fit_points(double points, int width, const std::function<int(double)>& widest_at) {
    while (points - FIT_STEP_POINTS >= MIN_POINTS && widest_at(points) > width) points -= FIT_STEP_POINTS;
    return points;
}

void start_background_worker(const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run) {
    ThreadedTask(queue, run).start();
}

const std::vector<std::string>& WindowModel::status_texts() {
    static const std::vector<std::string> texts = {STATUS_WAITING_FIRST, STATUS_WAITING_NEXT, STATUS_UPGRADING,
                                                   STATUS_SUCCESS,       STATUS_FAILED,       STATUS_DISCONNECTED,
                                                   STATUS_UNPLUG_FOR_NEXT};
    return texts;
}

WindowModel::WindowModel(int hardware, int version, bool batch, RunFunction run, WorkerStarter starter, Words words,
                         UnplugWait unplug_wait)
    : hardware_(hardware),
      version_(version),
      batch_(batch),
      batch_wanted_(batch),
      words_(words),
      title_(window_title(hardware, version, batch)),
      run_(std::move(run)),
      starter_(std::move(starter)),
      unplug_wait_(std::move(unplug_wait)) {
    const auto sentence = model_sentence(hardware);
    valid_ = sentence.has_value();
    if (valid_) sentence_ = *sentence;
    if (words_ == Words::Page) {
        label_ = valid_ ? sentence_ + "." : ERROR_TEXT;
        if (valid_) steps_ = page_steps();
    } else {
        label_ = valid_ ? instruction_text(*sentence) : ERROR_TEXT;
    }
    state_ = valid_ ? WindowState::Waiting : WindowState::InvalidImage;
    if (valid_) status_ = words_ == Words::Page ? PAGE_STATUS_WAITING_FIRST : STATUS_WAITING_FIRST;
}

void WindowModel::start(WindowFace& face) {
    face_ = &face;
    // A model outside the table: the error label stays until the user
    // closes the window; no run, no poll.
    if (!valid_) return;
    face_->show_status(status_);
    face_->show_bar(bar_);
    start_worker(run_);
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

void WindowModel::start_worker(const RunFunction& run) {
    // Batch mode switched since the last unit takes effect with this one.
    if (batch_wanted_ != batch_) {
        batch_ = batch_wanted_;
        title_ = window_title(hardware_, version_, batch_);
    }
    final_code_.clear();
    progress_ = {};
    // Each worker posts into a queue of its own: codes that a run posted
    // after the one that ended it (or posts later) never reach the next run.
    if (started_ > 0) queue_ = std::make_shared<cmd::StatusQueue>();
    ++started_;
    starter_(queue_, run);
}

void WindowModel::set_batch(bool on) {
    if (!valid_) return;
    batch_wanted_ = on;
    // While the worker still waits for its unit, that unit is the next one.
    if (state_ == WindowState::Waiting && batch_ != on) {
        batch_ = on;
        title_ = window_title(hardware_, version_, batch_);
    }
}

bool WindowModel::progress(const std::string& phase, size_t done, size_t total) {
    if (state_ != WindowState::Waiting && state_ != WindowState::Upgrading) return false;
    // The whole run's share of each phase, roughly as long as each takes
    // on a unit: the writes and their read-back are most of it.
    struct Span {
        const char* phase;
        const char* words;
        int from, to;
    };
    static const Span spans[] = {
        {"link", "Waiting for the unit", 0, 0},        {"entry", "Entering the bootloader", 0, 3},
        {"check", "Checking the unit", 3, 4},          {"image", "Checking the image", 4, 5},
        {"erase", "Erasing", 5, 15},                   {"write", "Writing", 15, 70},
        {"verify", "Verifying", 70, 95},               {"start", "Starting the new firmware", 95, 99},
    };
    const auto* span = std::find_if(std::begin(spans), std::end(spans),
                                    [&](const Span& s) { return phase == s.phase; });
    if (span == std::end(spans)) return false;
    const double part = total > 0 ? static_cast<double>(std::min(done, total)) / static_cast<double>(total) : 0.0;
    RunProgress next{span->words, span->from + static_cast<int>(part * (span->to - span->from))};
    // The bar never runs back within one run.
    next.percent = std::max(next.percent, progress_.percent);
    if (next == progress_) return false;
    progress_ = next;
    if (face_) face_->show_progress(progress_);
    return true;
}

std::string WindowModel::tab_title() const {
    if (state_ == WindowState::Upgrading) return std::to_string(progress_.percent) + " % - " + title_;
    if (state_ == WindowState::Final && !final_code_.empty()) {
        return (final_code_ == cmd::SUCCESS ? "Success - " : "Failed - ") + title_;
    }
    return title_;
}

void WindowModel::step_bar() {
    if (!face_ || !bar_running_) return;  // a tick that was already queued when the bar stopped
    bar_ = (bar_ + 1) % BAR_MAXIMUM;
    face_->show_bar(bar_);
}

void WindowModel::poll() {
    // Also while a box that does not block is open: no code is taken then.
    if (!face_ || closed_ || state_ == WindowState::InvalidImage || state_ == WindowState::Final) return;
    // This poll is the pending one (or stands in for it); each branch
    // re-arms as it must.
    if (poll_armed_) face_->cancel_poll();
    poll_armed_ = false;
    const auto code = queue_->try_take();
    if (!code) {
        arm_poll();
        return;
    }
    if (*code == UNIT_UNPLUGGED) {
        waiting_for_unplug_ = false;
        kavrin::line("The unit was unplugged; waiting for the next one.");
        set_status(STATUS_WAITING_NEXT);
        arm_poll();
        return;
    }
    if (*code == cmd::USBCONNECT) {
        waiting_for_unplug_ = false;
        arm_poll();
        start_bar();
        state_ = WindowState::Upgrading;
        set_status(STATUS_UPGRADING);
        return;
    }
    const auto outcome =
        words_ == Words::Page ? page_final_outcome(*code, version_, batch_) : final_outcome(*code, version_, batch_);
    if (!outcome) {
        // Not a code a run posts; keep polling.
        arm_poll();
        return;
    }
    state_ = WindowState::Final;
    final_code_ = *code;
    if (*code == cmd::SUCCESS) progress_ = {"Done", 100};
    stop_bar();
    set_status(outcome->status);
    // No poll is pending while the box is shown, so no further code is taken.
    box_open_ = true;
    box_title_ = outcome->box_title;
    box_text_ = outcome->box_text;
    face_->show_box(outcome->box_title, outcome->box_text);
    if (face_->box_blocks()) after_box();
}

void WindowModel::box_closed() {
    if (!face_ || !box_open_) return;
    after_box();
}

void WindowModel::after_box() {
    box_open_ = false;
    // Closed from the box: the face is already closing.
    if (closed_) return;
    if (final_code_ == cmd::SUCCESS && batch_) {
        state_ = WindowState::Waiting;
        if (!unplug_wait_) {
            set_status(STATUS_WAITING_NEXT);
            start_worker(run_);
            arm_poll();
            return;
        }
        // The unit just programmed is still plugged in: a worker that went
        // looking now would find it and program it again.
        waiting_for_unplug_ = true;
        set_status(STATUS_UNPLUG_FOR_NEXT);
        start_worker([wait = unplug_wait_, run = run_](cmd::StatusQueue& queue) {
            wait();
            queue.put(UNIT_UNPLUGGED);
            return run(queue);
        });
        arm_poll();
        return;
    }
    closed_ = true;
    face_->close_window();
}

void WindowModel::window_closed() {
    if (closed_) return;
    if (box_open_) {
        kavrin::line("The window was closed from its box; no further unit is programmed.");
    } else if (waiting_for_unplug_) {
        kavrin::line("The window was closed while waiting for the unit to be unplugged.");
    } else if (state_ == WindowState::Waiting) {
        kavrin::line("The window was closed while waiting for a unit.");
    }
    closed_ = true;
    poll_armed_ = false;
    bar_running_ = false;
}

void WindowModel::start_again() {
    if (!face_ || !can_start_again()) return;
    closed_ = false;
    state_ = WindowState::Waiting;
    set_status(STATUS_WAITING_NEXT);
    start_worker(run_);
    arm_poll();
}

}  // namespace kavrin_upgrade
