#pragma once
// Console output is part of the interface: every diagnostic line of the
// system goes through here, so tests can capture it and threads do not
// tear each other's lines.
#include <functional>
#include <string>
#include <string_view>

namespace kavrin {

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` as it stands (no line end added) and flushes.
void out(std::string_view text);
// Writes `text` followed by a line end.
inline void line(std::string_view text) { out(std::string(text) + "\n"); }

// Also hands everything written to the console to `copy` (a log file of the
// run, say), besides standard output or the sink; nullptr: no copy.
void set_console_copy(std::function<void(std::string_view)> copy);

// Redirects all console output to `sink` (nullptr: back to standard output).
// Tests use ConsoleCapture below.
void set_console_sink(std::function<void(std::string_view)> sink);

// Collects everything written to the console while it lives.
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
