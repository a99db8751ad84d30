#pragma once
// Console output is part of the interface: every diagnostic line of the
// system goes through here, so tests can capture it and threads do not
// tear each other's lines.
#include <functional>
#include <string>
#include <string_view>

namespace kavrin {

// printf-style formatting into a std::string.
#if defined(__MINGW32__)
// MinGW's C++ run-time formats as C99 does (%zu, %lld), not as msvcrt.
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

// Writes `text` as it stands (no line end added) and flushes.
void out(std::string_view text);
// Writes `text` followed by a line end.
inline void line(std::string_view text) { out(std::string(text) + "\n"); }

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
