#pragma once
// Console key polling on a terminal: a test for a waiting key that never
// blocks, and a read of one key byte. The terminal is switched to raw,
// unechoed input while keys are polled and put back on every way out of the
// program (normal end, exit, quick_exit, SIGINT/SIGTERM/SIGHUP/SIGQUIT).
//
// Function keys come as a zero byte followed by their scan code, whatever
// the terminal sends for them: F1..F10 59..68, F11 133, F12 134. Only a lone
// Esc is 27; Alt+key (Esc and a key at once) is dropped.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "util/keys.h"

namespace kavrin {

// Where raw key bytes come from: a terminal, or a script in the tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next byte, waiting at most `wait_ms` milliseconds (0: only what is
    // there already; negative: until a byte comes). Absent when nothing came
    // in time or the source has ended.
    virtual std::optional<uint8_t> next(int wait_ms) = 0;
    // True once the source can give no more bytes.
    virtual bool ended() const = 0;
};

// Turns the bytes of a terminal into key bytes. Escape sequences of the
// function keys F1..F12 become 0 + scan code; other complete escape sequences
// (arrows, keys with modifiers, Alt+key) are dropped whole, so that they do
// not act as a stray Esc; an Esc with no further byte within `esc_gap_ms` is
// the Esc key itself. A sequence cut off part-way is handed on byte for byte
// without its Esc.
class KeyDecoder final : public KeySource {
public:
    static constexpr int ESC_GAP_MS = 30;
    explicit KeyDecoder(ByteSource& source, int esc_gap_ms = ESC_GAP_MS);

    bool kbhit() override;
    // Blocks until a key is there; -1 when the source has ended.
    int getch() override;

private:
    void decode(uint8_t first);
    void decode_escape();
    void decode_csi(std::deque<int>& seen);

    ByteSource& source_;
    int gap_ms_;
    std::deque<int> pending_;
};

// The fallback where there is no console to poll: no key is ever waiting.
class NoKeys final : public KeySource {
public:
    bool kbhit() override { return false; }
    int getch() override { return -1; }
};

// Key polling on the terminal `fd` (raw mode is entered on the first poll,
// and again after a signal handler of the program put the terminal back).
class TerminalKeys final : public KeySource {
public:
    explicit TerminalKeys(int fd);
    ~TerminalKeys() override;
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    bool kbhit() override;
    int getch() override;

private:
    class FdSource;
    int fd_;
    std::unique_ptr<FdSource> source_;
    KeyDecoder decoder_;
};

// True when `fd` is a terminal whose keys can be polled.
bool console_key_polling_available(int fd);

// True when the program has a console at all: a terminal on any of its
// standard streams, or (Windows) a console window. A window program started
// from a desktop shortcut has none.
bool console_attached();

// The key source of the console on standard input: TerminalKeys when it is a
// terminal, NoKeys otherwise.
std::unique_ptr<KeySource> make_console_key_source();

// Puts the terminal back into the mode it had before raw input, if raw input
// is on. Safe to call at any time, also from a signal handler.
void restore_terminal();

}  // namespace kavrin
