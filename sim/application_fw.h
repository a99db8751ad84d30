#pragma once
// The virtual unit's application as the console tools see it: it runs its
// serial line at the application rate, announces itself at start, when
// nudged ("x") and every 5 s, writes debug lines (uptime every second, a
// "+CSQ" signal report every 2 s), restarts into the bootloader on the
// reboot request, and takes the logger's keys harmlessly:
// - digits set a debug level (it answers with a line);
// - "^\"" / "^#" switch the echo of received characters on / off;
// - "^9" and the logger's restart text restart the application itself;
// - "^)" relays to the modem, which answers AT commands with OK (and a
//   "+CSQ" report for AT+CSQ) until "^^^" ends the relay.
#include <atomic>
#include <cstdint>
#include <string>

namespace kavrin::sim {

inline constexpr double DEBUG_LINE_PERIOD = 1.0;
inline constexpr int CSQ_EVERY = 2;            // debug ticks per signal report
inline constexpr int ANNOUNCE_EVERY = 5;       // debug ticks per announcement

class ApplicationBoard {
public:
    virtual ~ApplicationBoard() = default;
    // Sends bytes on TX at the current UART rate.
    // Sends bytes on TX; returns when the last one has left (clock time).
    virtual double transmit(const std::string& bytes) = 0;
    virtual void event(const std::string& what) = 0;
    // A software reset: the processor starts again in its bootloader.
    virtual void restart_into_bootloader() = 0;
};

class ApplicationFw {
public:
    explicit ApplicationFw(ApplicationBoard& board) : board_(board) {}

    void start(double now);
    void receive(uint8_t byte, double now);
    // Runs the debug timer; returns the clock time of the next line.
    double poll(double now);

    bool echo() const { return echo_; }
    // A silent application (a fault): it writes no debug lines and does not
    // announce itself by itself, but still answers the nudge and restarts
    // on the reboot request, as a quiet or busy application does.
    void set_silent(bool silent) { silent_.store(silent); }
    bool relay() const { return relay_; }

private:
    void announce();
    void key(char c, double now);
    void relay_byte(char c);
    static std::string modem_answer(const std::string& command);

    ApplicationBoard& board_;
    double started_ = 0;
    double next_tick_ = 0;
    long ticks_ = 0;
    std::atomic<bool> silent_{false};
    bool echo_ = false;
    bool relay_ = false;
    bool caret_ = false;     // a '^' waits for its second character
    int relay_carets_ = 0;   // consecutive '^' in relay mode
    std::string modem_line_;
    std::string tail_;       // last characters, for the restart requests
};

}  // namespace kavrin::sim
