#include "util/console.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "util/worker_context.h"

namespace kavrin {
namespace {
std::mutex sink_mutex;
std::function<void(std::string_view)> current_sink;
std::function<void(std::string_view)> current_copy;

// The calling worker's innermost tag (nullptr: none).
struct CurrentTag {
    ConsoleTag* tag = nullptr;
};
ConsoleTag*& current_tag() { return worker_state<CurrentTag>().tag; }

void write_through(std::string_view text) {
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

// Every complete line of `text` with `tag` in front.
std::string tagged(const std::string& tag, std::string_view text) {
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        result += tag;
        result.append(text.substr(start, end - start));
        start = end;
    }
    return result;
}
}  // namespace

bool console_can_show(unsigned char c) {
    return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C;
}

std::string shown_text(std::string_view received) {
    std::string s(received);
    for (char& c : s)
        if (!console_can_show(static_cast<unsigned char>(c))) c = '.';
    return s;
}

ConsoleTag::ConsoleTag(std::string tag) : previous_(current_tag()) {
    if (previous_ && !previous_->partial_.empty()) out("\n");
    tag_ = std::move(tag);
    current_tag() = this;
}

ConsoleTag::~ConsoleTag() {
    if (!partial_.empty()) out("\n");
    current_tag() = previous_;
}

std::string console_tag() {
    const ConsoleTag* tag = current_tag();
    return tag ? tag->tag_ : std::string();
}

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
    ConsoleTag* tag = current_tag();
    if (!tag || tag->tag_.empty()) {
        write_through(text);
        return;
    }
    std::string& partial = tag->partial_;
    partial.append(text);
    const size_t last_end = partial.rfind('\n');
    if (last_end == std::string::npos) return;
    const std::string whole = tagged(tag->tag_, std::string_view(partial).substr(0, last_end + 1));
    partial.erase(0, last_end + 1);
    write_through(whole);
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
