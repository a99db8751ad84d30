#include "util/console.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kavrin {
namespace {
std::mutex sink_mutex;
std::function<void(std::string_view)> current_sink;
std::function<void(std::string_view)> current_copy;
}  // namespace

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string result(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(result.data(), result.size() + 1, fmt, args);
    va_end(args);
    return result;
}

void out(std::string_view text) {
    std::lock_guard lock(sink_mutex);
    if (current_copy) current_copy(text);
    if (current_sink) {
        current_sink(text);
        return;
    }
    // A console that cannot take a character must not stop the caller.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void set_console_copy(std::function<void(std::string_view)> copy) {
    std::lock_guard lock(sink_mutex);
    current_copy = std::move(copy);
}

void set_console_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(sink);
}

struct ConsoleCapture::State {
    mutable std::mutex mutex;
    std::string text;
};

ConsoleCapture::ConsoleCapture() : state_(new State) {
    State* s = state_;
    set_console_sink([s](std::string_view t) {
        std::lock_guard lock(s->mutex);
        s->text.append(t);
    });
}
ConsoleCapture::~ConsoleCapture() {
    set_console_sink(nullptr);
    delete state_;
}
std::string ConsoleCapture::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}
void ConsoleCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->text.clear();
}

}  // namespace kavrin
