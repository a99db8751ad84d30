/*
 * Plays the unit's application on its serial line, with the board object carrying the output and
 * the events. Time and input come in separately: poll() runs the debug ticks that are due, while
 * receive() takes one byte at a time through the echo, the restart check, and then either the
 * modem relay or the key commands. Both depend on the mode flags that start() clears, and start()
 * also sets the first tick, so it has to run before them.
 */
#include "sim/application_fw.h"

#include <algorithm>
#include <cctype>

#include "bootloader/protocol/handshake.h"
#include "bootloader/devtools/logger.h"
#include "util/console.h"

namespace kavrin::sim {

void ApplicationFw::start(double now) {
    started_ = now;
    next_tick_ = now + DEBUG_LINE_PERIOD;
    ticks_ = 0;
    echo_ = false;
    relay_ = false;
    caret_ = false;
    relay_carets_ = 0;
    modem_line_.clear();
    tail_.clear();
    board_.event("application started");
    if (silent_) return;
    board_.transmit("\r\napp: started\r\n");
    announce();
}

void ApplicationFw::announce() {
    board_.transmit(std::string(handshake::APPLICATION_ANNOUNCEMENT) + "\r\n");
}

double ApplicationFw::poll(double now) {
    // A late call makes up each tick it missed: started at 0 and polled at 3.5, it runs ticks 1, 2
    // and 3 and returns 4.0. Ticks are counted even while the line is kept quiet, so the uptime is
    // right afterwards.
    while (now >= next_tick_) {
        ++ticks_;
        next_tick_ += DEBUG_LINE_PERIOD;
        if (relay_ || silent_) continue;  // the modem has the line while relaying
        board_.transmit(format("app: uptime=%ld s\r\n", ticks_));
        if (ticks_ % CSQ_EVERY == 0) {
            board_.transmit(format("+CSQ: %ld,99\r\n", 10 + ticks_ % 20));
        }
        if (ticks_ % ANNOUNCE_EVERY == 0) announce();
    }
    return next_tick_;
}

void ApplicationFw::receive(uint8_t byte, double now) {
    char c = static_cast<char>(byte);
    if (echo_ && !relay_) board_.transmit(std::string(1, c));

    // The restart requests are recognised whatever else the byte means.
    tail_.push_back(c);
    if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
    if (tail_ == handshake::REBOOT_REQUEST) {
        board_.event("reboot request");
        board_.restart_into_bootloader();
        return;
    }
    if (tail_ == msg::LOGGER_REBOOT) {
        board_.event("soft restart");
        start(now);
        return;
    }

    if (relay_) {
        relay_byte(c);
        return;
    }
    key(c, now);
}

void ApplicationFw::key(char c, double now) {
    // The character after '^' is used up whatever it is, so "^^9" is an ignored command followed
    // by debug level 9, not a restart.
    if (caret_) {
        caret_ = false;
        switch (c) {
            case '"':
                echo_ = true;
                board_.transmit("app: echo on\r\n");
                break;
            case '#':
                echo_ = false;
                board_.transmit("app: echo off\r\n");
                break;
            case ')':
                relay_ = true;
                relay_carets_ = 0;
                modem_line_.clear();
                board_.event("relay on");
                board_.transmit("app: relay UART1<->UART2\r\n");
                break;
            case '9':
                board_.event("soft restart");
                start(now);
                break;
            default:
                break;  // an unknown command is ignored
        }
        return;
    }
    if (c == '^') {
        caret_ = true;
    } else if (c == handshake::NUDGE) {
        announce();
    } else if (c >= '0' && c <= '9') {
        board_.transmit(format("app: debug level %c\r\n", c));
    }
}

void ApplicationFw::relay_byte(char c) {
    if (c == '^') {
        // Only three carets in a row end the relay. Carets are not passed on, so "a^^b" reaches
        // the modem as "ab".
        if (++relay_carets_ == 3) {
            relay_ = false;
            relay_carets_ = 0;
            modem_line_.clear();
            board_.event("relay off");
            board_.transmit("app: relay off\r\n");
        }
        return;
    }
    relay_carets_ = 0;
    board_.transmit(std::string(1, c));  // the modem echoes
    if (c == '\r') {
        board_.transmit(modem_answer(modem_line_));
        modem_line_.clear();
    } else if (modem_line_.size() < 256) {
        modem_line_.push_back(c);
    }
}

std::string ApplicationFw::modem_answer(const std::string& command) {
    std::string upper = command;
    // The lambda takes unsigned char because toupper() is undefined for negative values, which a
    // plain char above 0x7F can give.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (upper == "AT+CSQ") return "\r\n+CSQ: 17,99\r\n\r\nOK\r\n";
    if (upper.rfind("AT", 0) == 0) return "\r\nOK\r\n";
    return "\r\nERROR\r\n";
}

}  // namespace kavrin::sim
