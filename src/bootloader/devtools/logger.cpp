#include "bootloader/devtools/logger.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "bootloader/protocol/commands.h"
#include "util/console_keys.h"
#include "bootloader/protocol/handshake.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/link/msg.h"
#include "communication/rs232.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/utf8_path.h"

namespace msg {
namespace {

namespace fs = std::filesystem;

// ---- log files --------------------------------------------------------------

std::mutex log_mutex;
std::string folder_override;
LocalTimeSource time_source;
// Files whose failure was already reported; a success clears the entry so a
// later failure is reported again.
std::set<std::string> reported_failures;

LocalTime system_local_time() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &seconds);
#else
    localtime_r(&seconds, &tm);
#endif
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.microsecond = static_cast<int>(since_epoch.count() % 1000000);
    if (t.microsecond < 0) t.microsecond += 1000000;
    return t;
}

// ---- what the unit sends ------------------------------------------------------

// A received character as it is shown and logged.
std::string shown(const std::string& received) { return kavrin::shown_text(received); }

bool contains(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

// ---- keys ---------------------------------------------------------------------

constexpr int KEY_ESC = 27;
constexpr int SCAN_F1 = 59;
constexpr int SCAN_F2 = 60;
constexpr int SCAN_F4 = 62;
constexpr int SCAN_F5 = 63;

const std::vector<std::string> FILTER_I = {"CMGL:", "#3*", "ir_send", "Sanyo", "Kavrin",
                                           "AT#SI", "AT#SSEND", "AT#SS", "AT#SRECV"};
const std::vector<std::string> FILTER_T = {"CMGL:", "Int:", "AT+CMGS", "Kavrin", "Thermostat"};
const std::vector<std::string> FILTER_G = {"CMGL:", "AT#SI", "AT#SSEND", "AT#SS", "AT#SRECV"};
const std::vector<std::string> FILTER_V = {"CMGL:", "ADC:"};

const char* const HELP_TEXT[] = {
    "",
    "Help",
    "-------",
    "!       - get cookie and enable write",
    "F1 - echo on",
    "F2 - echo off",
    "F4 - relay UART1<->UART2",
    "b  - Write log indicating Fire alarm about to be started",
    "space   - freeze/unfreeze logger",
    "q       - quit logger",
    "",
    "Press space to continue...",
};

// How long one pass of the logger (and of the relay) waits for a character:
// keys are served within this time. The wait is read in slices, so Ctrl-C is
// noticed within INTERRUPT_POLL.
constexpr double PASS_READ_TIMEOUT = 0.2;

// Keys that someone else read on the logger's behalf (the development loop
// while it waits for the image file); they come before the console's.
std::deque<int> handed_keys;

bool key_waiting() { return !handed_keys.empty() || keys().kbhit(); }

// One key byte; bytes above 127 (prefixes of some systems' special keys)
// come back as themselves and match no key.
int read_key() {
    if (!handed_keys.empty()) {
        const int key = handed_keys.front();
        handed_keys.pop_front();
        return key;
    }
    return keys().getch();
}

// The scan code that follows a zero byte; absent when none comes.
std::optional<int> read_scan_code() {
    const double deadline = kavrin::now() + 0.5;
    while (!key_waiting()) {
        end_on_interrupt();
        if (kavrin::now() >= deadline) return std::nullopt;
        kavrin::sleep(0.01);
    }
    return read_key();
}

// Up to `length` characters within `timeout`, read in slices so that Ctrl-C
// is noticed during the wait.
std::string read_sliced(size_t length, double timeout) {
    std::string got;
    const double deadline = kavrin::now() + timeout;
    for (;;) {
        end_on_interrupt();
        const double left = deadline - kavrin::now();
        if (got.size() >= length || left <= 0) return got;
        const double slice_end = kavrin::now() + std::min(left, INTERRUPT_POLL);
        got += comport()->read(length - got.size(), std::min(left, INTERRUPT_POLL));
        // A read that ends early with nothing (a lost link) ends the wait.
        if (got.empty() && kavrin::now() < slice_end) return got;
    }
}

// ---- writing to the unit ----------------------------------------------------------
// Over the USB bridge the unit only gets what is written while the bridge is
// claimed (key !); the claim is given up at the logger's start and after r
// and s. A write key pressed unclaimed says so once, until the next claim.
// The direct serial port needs no claim.
bool bridge_claimed = false;
bool unclaimed_told = false;

bool claim_needed() { return dynamic_cast<rs232::Rs232*>(comport()) == nullptr; }

void set_claimed(bool claimed) {
    bridge_claimed = claimed;
    if (claimed) unclaimed_told = false;
}

// Writes what a key sends to the unit.
void write_key_text(const std::string& text) {
    if (!bridge_claimed && !unclaimed_told && claim_needed()) {
        kavrin::line("app_logger: The bridge is not claimed, the unit does not get this: press ! to enable writing.");
        unclaimed_told = true;
    }
    write_raw(text);
}

// ---- the logger's state, local to one call ---------------------------------------

class Logger {
public:
    Logger(int baudrate, const std::optional<std::string>& filename, bool log,
           const std::optional<std::vector<std::string>>& log_to_file)
        : baudrate_(baudrate), filename_(filename), log_(log), log_to_file_(log_to_file) {}

    std::optional<std::string> run();

private:
    std::optional<fs::file_time_type> modification_time() const;
    bool image_changed();
    // True when the key ends the logger with "reprogram".
    bool act_on_key(int key);
    void function_key();
    void restart_application();
    void soft_reboot();
    void quit();
    // Any key ends the freeze and is dropped.
    void freeze();
    // Steps 4 and 5 of a pass: one received character into the line buffer.
    void take_character(char c);
    void line_steps();
    // Console output of the line steps; held back while the display is frozen.
    void show(const std::string& text);

    int baudrate_;
    std::optional<std::string> filename_;
    bool log_;
    std::optional<std::vector<std::string>> log_to_file_;

    std::string buffer_;
    std::optional<std::vector<std::string>> active_search_;
    int found_ = 0;
    long long log_csq_counter_ = 1000000;
    std::optional<fs::file_time_type> lastchange_;
    // The watched file went missing and the console was told so.
    bool file_gone_told_ = false;
    bool frozen_ = false;
    std::string held_output_;
    // Characters came during a freeze: the file test of the next pass is due.
    bool file_test_due_ = false;
};

std::optional<fs::file_time_type> Logger::modification_time() const {
    std::error_code ec;
    const auto t = fs::last_write_time(kavrin::utf8_path(*filename_), ec);
    if (ec) return std::nullopt;
    return t;
}

// A file that is missing or cannot be queried (a build rewriting it) is
// taken as unchanged, and the console is told once; once it is there again
// with another time it counts as changed.
bool Logger::image_changed() {
    if (!filename_) return false;
    const auto now = modification_time();
    if (!now) {
        if (lastchange_ && !file_gone_told_)
            kavrin::line("app_logger: " + *filename_ + " is gone; logging goes on until it is there again.");
        file_gone_told_ = true;
        return false;
    }
    file_gone_told_ = false;
    return !lastchange_ || *now != *lastchange_;
}

std::optional<std::string> Logger::run() {
    std::error_code ignored;
    fs::create_directories(log_folder(), ignored);

    const std::string rule(59, '-');
    app_write_log(rule);
    app_write_log("**** New log started ***");
    app_write_log(rule, SIGNAL_INFO_SUFFIX);
    app_write_log("**** New log started ***", SIGNAL_INFO_SUFFIX);

    if (filename_) {
        lastchange_ = modification_time();
        if (!lastchange_) kavrin::line("app_logger: Cannot read " + *filename_ + ", waiting for it.");
    }

    active_search_.reset();
    comport()->set_baudrate_now(baudrate_);
    found_ = 0;
    buffer_.clear();
    log_csq_counter_ = 1000000;
    set_claimed(false);  // the caller gave the bridge up before logging

    InterruptScope interrupt_scope;
    while (comport()->isconnected()) {
        end_on_interrupt();
        const std::string received = shown(read_sliced(1, PASS_READ_TIMEOUT));

        if (key_waiting() && act_on_key(read_key())) return "reprogram";
        end_on_interrupt();

        if (received.empty() && !file_test_due_) continue;
        file_test_due_ = false;
        if (!received.empty()) take_character(received[0]);

        if (image_changed()) {
            kavrin::out("\n\n Master has changed. Reprogram.....\n\n\n");
            return "reprogram";
        }
    }
    return std::nullopt;
}

void Logger::take_character(char c) {
    if (buffer_.empty() && c == '\n') return;
    if (c == '\r' || c == '\n') {
        buffer_ += '\n';
        line_steps();
        buffer_.clear();
    } else {
        buffer_ += c;
    }
}

// The display stops, but what the unit sends is still cut into lines and
// logged as it arrives, so each line carries the time it came; only showing
// it waits for the end of the freeze.
void Logger::freeze() {
    frozen_ = true;
    while (!key_waiting()) {
        end_on_interrupt();
        if (!comport()->isconnected()) {
            kavrin::sleep(INTERRUPT_POLL);
            continue;
        }
        const std::string received = shown(comport()->read(1, INTERRUPT_POLL));
        if (received.empty()) continue;
        take_character(received[0]);
        file_test_due_ = true;
    }
    read_key();
    frozen_ = false;
    if (!held_output_.empty()) kavrin::out(held_output_);
    held_output_.clear();
}

void Logger::show(const std::string& text) {
    if (frozen_) {
        held_output_ += text;
    } else {
        kavrin::out(text);
    }
}

void Logger::line_steps() {
    if (contains(buffer_, "CSQ")) ++log_csq_counter_;

    if (log_) app_write_log(buffer_);

    if (!active_search_) {
        show(buffer_);
    } else {
        for (const auto& word : *active_search_) {
            if (contains(buffer_, word)) {
                found_ = 3;
                break;
            }
        }
        if (found_ > 0) {
            show(buffer_);
            --found_;
        }
    }

    if (log_to_file_) {
        for (const auto& word : *log_to_file_) {
            if (!contains(buffer_, word)) continue;
            if (contains(word, "CSQ")) {
                if (log_csq_counter_ < 30) continue;
                log_csq_counter_ = 0;
            }
            app_write_log(buffer_, SIGNAL_INFO_SUFFIX);
        }
    }
}

bool Logger::act_on_key(int key) {
    switch (key) {
        case KEY_ESC:
            return true;
        case 'h':
            for (const char* text : HELP_TEXT) kavrin::line(text);
            freeze();
            return false;
        case '!':
            kavrin::line("Enable writing to comport..");
            set_claimed(comport()->get_version());
            return false;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
        case '^': case 'x':
            write_key_text(std::string(1, static_cast<char>(key)));
            return false;
        case 0:
            function_key();
            return false;
        case 'r':
            restart_application();
            return false;
        case ' ':
            freeze();
            return false;
        case 's':
            soft_reboot();
            return false;
        case 'q':
            quit();
            return false;
        case 'a':
            active_search_.reset();
            return false;
        case 'i':
            active_search_ = FILTER_I;
            return false;
        case 't':
            active_search_ = FILTER_T;
            return false;
        case 'g':
            active_search_ = FILTER_G;
            return false;
        case 'v':
            active_search_ = FILTER_V;
            return false;
        case 'b':
            kavrin::out("\n*** Fire alarm about to be started ****\n");
            app_write_log(" MICDATA: Fire alarm about to be started.", SIGNAL_INFO_SUFFIX);
            return false;
        default:
            return false;
    }
}

void Logger::function_key() {
    const auto code = read_scan_code();
    if (!code) return;
    switch (*code) {
        case SCAN_F1:
            write_key_text("^\"");
            break;
        case SCAN_F2:
            write_key_text("^#");
            break;
        case SCAN_F4:
            // Unclaimed, the unit relays nothing and nothing would be logged
            // meanwhile: the relay waits for the claim.
            if (!bridge_claimed && claim_needed()) {
                kavrin::line("app_logger: The bridge is not claimed, the relay needs it: press ! to enable writing.");
                break;
            }
            write_key_text("^)");
            kavrin::line("Relay UART1<->UART2....");
            relay_uarts();
            break;
        case SCAN_F5:
            kavrin::line("Soft reboot");
            write_key_text("^9");
            break;
        default:
            kavrin::line("Unkown key: " + std::to_string(*code));
            break;
    }
}

// r: restart the unit through its bootloader and pick up logging again.
void Logger::restart_application() {
    comport()->get_version();
    if (commands::connect_bootloader()) commands::cmd_run_application();
    // Back to the logging rate in every case: a failed entry leaves the link
    // at the bootloader's rate, where nothing the application sends is read.
    comport()->set_baudrate_now(baudrate_);
    comport()->release();
    set_claimed(false);
}

// s: once the application announces itself, ask it for a soft restart.
void Logger::soft_reboot() {
    comport()->get_version();
    if (wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT), 10.0)) write_raw(LOGGER_REBOOT);
    comport()->release();
    set_claimed(false);
}

void Logger::quit() {
    comport()->release();
    comport()->close();
    kavrin::sleep(1.0);
    exit_program(1);
}

}  // namespace

// ---- seams --------------------------------------------------------------------------

void set_local_time_source(LocalTimeSource source) {
    std::lock_guard lock(log_mutex);
    time_source = std::move(source);
}

LocalTime local_time() {
    LocalTimeSource source;
    {
        std::lock_guard lock(log_mutex);
        source = time_source;
    }
    return source ? source() : system_local_time();
}

void set_log_folder(const std::string& folder) {
    std::lock_guard lock(log_mutex);
    folder_override = folder;
}

const std::string& log_folder() { return folder_override.empty() ? LOGFOLDER : folder_override; }

// ---- log files ------------------------------------------------------------------------

std::string get_log_filename(const std::string& suffix) {
    const LocalTime t = local_time();
    return log_folder() + "/" + kavrin::format("%04d-%02d-%02d", t.year, t.month, t.day) + "-5047-log" +
           suffix + ".txt";
}

std::string get_timestamp() {
    const LocalTime t = local_time();
    return kavrin::format("%02d%02d%02d-%02d:%02d:%02d.%03d", t.year % 100, t.month, t.day, t.hour, t.minute,
                          t.second, t.microsecond / 1000);
}

void app_write_log(const std::string& text, const std::string& suffix) {
    std::string entry = text;
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    const std::string path = get_log_filename(suffix);
    const std::string stamped = get_timestamp() + " " + entry + "\n";

    errno = 0;
    bool written = false;
    {
        std::ofstream file(path, std::ios::app);
        if (file) {
            file << stamped;
            file.close();
            written = !file.fail();
        }
    }
    const int error = errno;

    std::lock_guard lock(log_mutex);
    if (written) {
        reported_failures.erase(path);
        return;
    }
    if (!reported_failures.insert(path).second) return;
    kavrin::line("app_write_log: Cannot write " + path + (error ? std::string(": ") + std::strerror(error) : "") +
                 " (logging goes on without it)");
}

void hand_keys_to_logger(const std::vector<int>& pressed) {
    handed_keys.insert(handed_keys.end(), pressed.begin(), pressed.end());
}

std::optional<std::string> app_logger(int baudrate, const std::optional<std::string>& filename, bool log,
                                      const std::optional<std::vector<std::string>>& log_to_file) {
    if (!comport()) {
        kavrin::line("app_logger: No link to the unit.");
        return std::nullopt;
    }
    return Logger(baudrate, filename, log, log_to_file).run();
}

// ---- relay mode --------------------------------------------------------------------------

const std::vector<std::string>& relay_at_commands() {
    static const std::vector<std::string> commands = {
        "AT+CGMM",   "AT+CGSN",      "AT+CGMR",      "AT#SWPKGV", "AT#SWOPTIONS", "AT+CFUN?",
        "AT#WS46?",  "AT+WS46?",     "AT#BND?",      "AT#FWSWITCH=?", "AT#FWSWITCH?", "AT#ICO?",
        "at+cgmm",   "at+cgmr",      "at+cgsn",      "at+creg?",  "at+cops?",     "at#servinfo",
        "at#rfsts",  "at#ss=1",      "at#si=1",      "at+csq",    "at+cesq",
    };
    return commands;
}

void relay_uarts() {
    kavrin::line("");
    kavrin::line("F5 - send some test AT commands");
    kavrin::line("");
    for (;;) {
        end_on_interrupt();
        if (key_waiting()) {
            const int key = read_key();
            if (key == 0) {
                const auto code = read_scan_code();
                if (code == SCAN_F4) {
                    write_key_text("^^^");
                    return;
                }
                if (code == SCAN_F5) {
                    for (const auto& at : relay_at_commands()) {
                        kavrin::line(at);
                        write_key_text(at + "\r");
                        // The modem's answer goes to a terminal: control bytes are
                        // shown as "." like everything else the unit sends.
                        kavrin::line(shown(read_sliced(200, 0.6)));
                    }
                }
            } else if (key > 0 && key <= 127) {
                const std::string typed(1, static_cast<char>(key));
                write_key_text(typed);
                kavrin::out(key == '\r' ? typed + "\n" : typed);
            }
        }
        const std::string received = read_sliced(1, PASS_READ_TIMEOUT);
        if (!received.empty()) kavrin::out(shown(received));
    }
}

}  // namespace msg
