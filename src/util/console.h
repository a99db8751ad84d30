#pragma once
// Console output is part of the interface: every diagnostic line of the
// system goes through here, so tests can capture it and threads do not
// tear each other's lines.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrin {

// printf-style formatting into a std::string.
#if defined(__MINGW32__)
// MinGW's C++ run-time formats as C99 does (%zu, %lld), not as msvcrt.
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

// Writes `text` as it stands (no line end added). It never waits for the
// console: the text is queued for a writer thread of its own (see
// flush_console); what does not fit in the queue is lost, and the loss is
// said on the console where it happened.
void out(std::string_view text);
// Writes `text` followed by a line end.
inline void line(std::string_view text) { out(std::string(text) + "\n"); }

// The unit's bytes as the console shows them: control and non-ASCII bytes
// become ".", so a unit can never drive the terminal (tab, line ends,
// vertical tab and form feed pass).
bool console_can_show(unsigned char c);
// True when every byte of `text` is one the console shows as it is.
bool console_can_show(std::string_view text);
std::string shown_text(std::string_view received);

// Console lines of one worker among several carry its unit's id in front.
// While a tag is set on a thread, what that thread writes is gathered until
// a line is complete and then written whole with the tag in front, so a
// line begun by one worker is never completed by another. A partial line
// left when the tag ends is completed with a line end. An empty tag gathers
// whole lines with nothing in front (a worker beside a window's thread).
class ConsoleTag {
public:
    explicit ConsoleTag(std::string tag);
    ~ConsoleTag();
    ConsoleTag(const ConsoleTag&) = delete;
    ConsoleTag& operator=(const ConsoleTag&) = delete;

private:
    friend void out(std::string_view text);
    friend std::string console_tag();
    // The tag and the line begun under it live here, on the stack of the
    // worker that set it; the worker's context only points at the innermost
    // tag (see util/worker_context.h).
    ConsoleTag* previous_;
    std::string tag_;
    std::string partial_;
};
// The tag of the calling worker ("" when none, or an empty one).
std::string console_tag();
// `fn` run under the calling thread's tag, for a thread started on a
// worker's behalf (a transport's receive thread, say).
template <class F>
auto with_console_tag(F fn) {
    return [tag = console_tag(), fn = std::move(fn)]() mutable {
        if (tag.empty()) return fn();
        ConsoleTag scope(tag);
        return fn();
    };
}
// While it lives, every whole line the calling worker writes (without its
// tag and line end) is also handed to `watch`, on that worker: a run keeps
// the lines that say why it failed for its record.
class ConsoleLineWatch {
public:
    explicit ConsoleLineWatch(std::function<void(std::string_view)> watch);
    ~ConsoleLineWatch();
    ConsoleLineWatch(const ConsoleLineWatch&) = delete;
    ConsoleLineWatch& operator=(const ConsoleLineWatch&) = delete;

private:
    friend void out(std::string_view text);
    void take(std::string_view text);
    ConsoleLineWatch* previous_;
    std::function<void(std::string_view)> watch_;
    std::string partial_;
};

// Also hands everything written to the console to `copy` (a log file of the
// run, say), besides standard output or the sink; nullptr: no copy.
void set_console_copy(std::function<void(std::string_view)> copy);

// Redirects all console output to `sink` (nullptr: back to standard output).
// What was written before goes to the sink it was meant for. Tests use
// ConsoleCapture below. A sink runs on the console's writer thread.
void set_console_sink(std::function<void(std::string_view)> sink);

// How much text the console's queue holds while the console does not take it.
inline constexpr size_t CONSOLE_QUEUE_BYTES = size_t{1} << 20;
// Writes what is queued now, on the calling thread (before the process ends
// by other means than exit or quick_exit, before a prompt, say).
void flush_console();
// True when nothing is queued or being written.
bool console_idle();

// Collects everything written to the console while it lives; text() has
// everything written before it was called.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() const;
    void clear();
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

private:
    struct State;
    State* state_;
};

}  // namespace kavrin
