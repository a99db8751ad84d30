#include "bootloader/devtools/logger.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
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
#include "bootloader/protocol/models.h"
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
// The log's name: a file of the developer's choice, or the unit's model
// and bridge serial in the dated name (the model of the image to program
// while the unit's own is not known).
std::string log_file_override;
std::optional<int> log_model;
std::string log_serial;
std::optional<int> image_model;

// `path` with `suffix` before its extension: "bench.txt" and "-signal-info"
// give "bench-signal-info.txt".
std::string with_suffix(const std::string& path, const std::string& suffix) {
    const size_t name = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (suffix.empty() || dot == std::string::npos || dot == 0 || (name != std::string::npos && dot <= name + 1))
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

// A serial number as a part of a file name: anything but letters, digits,
// "-", "_" and "." becomes "_".
std::string file_name_safe(const std::string& text) {
    std::string safe;
    for (unsigned char c : text) safe += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? char(c) : '_';
    return safe;
}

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

// ---- the screen's form of a line ----------------------------------------------
std::atomic<bool> timestamps_on_screen{false};
std::atomic<bool> colour_on_screen{false};

// The colour of a line by the level the unit gives it: errors red, warnings
// yellow; the unit writes its levels in words of its own, in any case.
const char* level_colour(const std::string& text) {
    static const char* const errors[] = {"ERROR", "Error", "error", "FAIL", "Fail", "fail"};
    static const char* const warnings[] = {"WARN", "Warn", "warn"};
    for (const char* word : errors)
        if (contains(text, word)) return "\x1b[31m";
    for (const char* word : warnings)
        if (contains(text, word)) return "\x1b[33m";
    return nullptr;
}

// A complete line (with its line feed) as the screen shows it: the time it
// came when time stamps are on, its level's colour when colour is on.
std::string screen_line(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (colour_on_screen) {
        if (const char* colour = level_colour(text)) text = colour + text + "\x1b[0m";
    }
    if (timestamps_on_screen) text = get_timestamp() + " " + text;
    return text + "\n";
}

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


// How long one pass of the logger (and of the relay) waits for a character:
// keys are served within this time. The wait is read in slices, so Ctrl-C is
// noticed within INTERRUPT_POLL.
constexpr double PASS_READ_TIMEOUT = 0.2;

// Keys that someone else read on the logger's behalf (the development loop
// while it waits for the image file); they come before the console's.
std::deque<int> handed_keys;

// The development loop's change test (ImageChangeScope), if any.
std::function<bool()> image_change_test;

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

public:
    // Actions of the key table; true ends the logger with "reprogram".
    bool reprogram(int key);
    bool help(int key);
    bool claim(int key);
    bool send_key(int key);
    bool restart_application(int key);
    bool freeze_key(int key);
    bool soft_reboot(int key);
    bool quit(int key);
    bool filter(int key);
    bool fire_alarm_mark(int key);
    bool toggle_timestamps(int key);
    bool echo_on(int key);
    bool echo_off(int key);
    bool relay(int key);
    bool soft_reboot_request(int key);

private:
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
    // The filter key in force ('a': none).
    int filter_key_ = 'a';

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
    if (image_change_test) return image_change_test();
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

// Names the log by the unit this logger listens to: its model as its
// bootloader last said (the image's while that is not known) and its
// bridge's serial, so that two loggers never write to one file. A name
// other than the one said before is said on the console.
void name_log_by_unit() {
    std::optional<int> model = log_image_model();
    if (const auto& info = commands::bootloader_info(); info && !info->error) model = commands::model_number(info->hardwareid);
    std::string serial;
    if (const auto device = link_device()) serial = device->serial;
    static std::string said = get_log_filename();
    set_log_unit(model, serial);
    const std::string now = get_log_filename();
    if (now == said) return;
    said = now;
    kavrin::line("Main log:        " + now);
    kavrin::line("Signal-info log: " + get_log_filename(SIGNAL_INFO_SUFFIX));
}

std::optional<std::string> Logger::run() {
    name_log_by_unit();
    std::error_code ignored;
    fs::create_directories(log_folder(), ignored);
    if (const auto parent = kavrin::utf8_path(get_log_filename()).parent_path(); !parent.empty())
        fs::create_directories(parent, ignored);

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

        if (received.empty() && !file_test_due_ && !image_change_test) continue;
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

    const std::string on_screen = screen_line(buffer_);
    if (!active_search_) {
        show(on_screen);
    } else {
        for (const auto& word : *active_search_) {
            if (contains(buffer_, word)) {
                found_ = 3;
                break;
            }
        }
        if (found_ > 0) {
            show(on_screen);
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

// ---- the key table ----------------------------------------------------------------
// Every key the logger acts on, with its line of the help: the help is made
// from this table, so it never leaves a key out. The first seven lines are
// the help's lines of old, in their old order.
using KeyAction = bool (Logger::*)(int key);

struct LoggerKey {
    std::string help;
    std::vector<int> bytes;     // key bytes that act
    std::optional<int> scan;    // a function key: its scan code after a zero byte
    KeyAction action = nullptr; // nullptr: served by the terminal or the interrupt
};

std::string filter_words(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

const std::vector<std::string>* filter_of(int key) {
    switch (key) {
        case 'i': return &FILTER_I;
        case 't': return &FILTER_T;
        case 'g': return &FILTER_G;
        case 'v': return &FILTER_V;
        default: return nullptr;
    }
}

std::string filter_help(char key) {
    return std::string(1, key) + "       - filter " + key + ": show lines with " + filter_words(*filter_of(key)) +
           " and the two after each" + (key == 'v' ? " (the screen stays silent between them)" : "");
}

const std::vector<LoggerKey>& key_table() {
    static const std::vector<LoggerKey> table = {
        {"!       - get cookie and enable write", {'!'}, {}, &Logger::claim},
        {"F1 - echo on", {}, SCAN_F1, &Logger::echo_on},
        {"F2 - echo off", {}, SCAN_F2, &Logger::echo_off},
        {"F4 - relay UART1<->UART2", {}, SCAN_F4, &Logger::relay},
        {"b  - Write log indicating Fire alarm about to be started", {'b'}, {}, &Logger::fire_alarm_mark},
        {"space   - freeze/unfreeze logger", {' '}, {}, &Logger::freeze_key},
        {"q       - quit logger", {'q'}, {}, &Logger::quit},
        {"h       - this help (the logger stays frozen until a key)", {'h'}, {}, &Logger::help},
        {"F5      - soft reboot of the unit (sends ^9)", {}, SCAN_F5, &Logger::soft_reboot_request},
        {"0-9 ^ x - send the key to the unit", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '^', 'x'}, {},
         &Logger::send_key},
        {"r       - restart the unit through its bootloader", {'r'}, {}, &Logger::restart_application},
        {"s       - wait for the application's start and ask it for a soft restart", {'s'}, {},
         &Logger::soft_reboot},
        {"a       - filter off: show every line", {'a'}, {}, &Logger::filter},
        {filter_help('i'), {'i'}, {}, &Logger::filter},
        {filter_help('t'), {'t'}, {}, &Logger::filter},
        {filter_help('g'), {'g'}, {}, &Logger::filter},
        {filter_help('v'), {'v'}, {}, &Logger::filter},
        {"T       - time stamps on the screen on/off (the log files always have them)", {'T'}, {},
         &Logger::toggle_timestamps},
        {"Esc     - reprogram the unit now (devloop); log starts a new log", {KEY_ESC}, {}, &Logger::reprogram},
        {"Ctrl-C  - quit logger", {}, {}, nullptr},
        {"Ctrl-Z  - suspend the logger (fg goes on; lines wait meanwhile)", {}, {}, nullptr},
    };
    return table;
}

const LoggerKey* key_for_byte(int key) {
    for (const auto& entry : key_table())
        if (std::find(entry.bytes.begin(), entry.bytes.end(), key) != entry.bytes.end()) return &entry;
    return nullptr;
}

const LoggerKey* key_for_scan_code(int code) {
    for (const auto& entry : key_table())
        if (entry.scan == code) return &entry;
    return nullptr;
}

bool Logger::act_on_key(int key) {
    if (key == 0) {
        function_key();
        return false;
    }
    const LoggerKey* entry = key_for_byte(key);
    return entry && entry->action && (this->*(entry->action))(key);
}

void Logger::function_key() {
    const auto code = read_scan_code();
    if (!code) return;
    const LoggerKey* entry = key_for_scan_code(*code);
    if (!entry) {
        kavrin::line("Unkown key: " + std::to_string(*code));
        return;
    }
    (this->*(entry->action))(0);
}

bool Logger::reprogram(int) { return true; }

bool Logger::help(int) {
    kavrin::line("");
    kavrin::line("Help");
    kavrin::line("-------");
    for (const auto& entry : key_table()) kavrin::line(entry.help);
    kavrin::line("");
    const auto* words = filter_of(filter_key_);
    kavrin::line(words ? "Filter in force: " + std::string(1, static_cast<char>(filter_key_)) + " (" +
                             filter_words(*words) + ")"
                       : std::string("Filter in force: none, every line is shown"));
    kavrin::line(std::string("Time stamps on the screen: ") + (screen_timestamps() ? "on" : "off"));
    kavrin::line("Press space to continue...");
    freeze();
    return false;
}

bool Logger::claim(int) {
    kavrin::line("Enable writing to comport..");
    set_claimed(comport()->get_version());
    return false;
}

bool Logger::send_key(int key) {
    write_key_text(std::string(1, static_cast<char>(key)));
    return false;
}

bool Logger::freeze_key(int) {
    freeze();
    return false;
}

bool Logger::filter(int key) {
    filter_key_ = key;
    const auto* words = filter_of(key);
    if (!words) {
        active_search_.reset();
        kavrin::line("Filter off: every line is shown.");
        return false;
    }
    active_search_ = *words;
    kavrin::line("Filter " + std::string(1, static_cast<char>(key)) + ": only lines with " + filter_words(*words) +
                 " and the two after each are shown" +
                 (key == 'v' ? "; the screen stays silent until one comes" : "") +
                 " (every line still goes to the log; a shows every line).");
    return false;
}

bool Logger::fire_alarm_mark(int) {
    kavrin::out("\n*** Fire alarm about to be started ****\n");
    app_write_log(" MICDATA: Fire alarm about to be started.", SIGNAL_INFO_SUFFIX);
    return false;
}

bool Logger::toggle_timestamps(int) {
    set_screen_timestamps(!screen_timestamps());
    kavrin::line(std::string("Time stamps on the screen: ") + (screen_timestamps() ? "on" : "off"));
    return false;
}

bool Logger::echo_on(int) {
    write_key_text("^\"");
    return false;
}

bool Logger::echo_off(int) {
    write_key_text("^#");
    return false;
}

bool Logger::relay(int) {
    // Unclaimed, the unit relays nothing and nothing would be logged
    // meanwhile: the relay waits for the claim.
    if (!bridge_claimed && claim_needed()) {
        kavrin::line("app_logger: The bridge is not claimed, the relay needs it: press ! to enable writing.");
        return false;
    }
    write_key_text("^)");
    kavrin::line("Relay UART1<->UART2....");
    relay_uarts();
    return false;
}

bool Logger::soft_reboot_request(int) {
    kavrin::line("Soft reboot");
    write_key_text("^9");
    return false;
}

// r: restart the unit through its bootloader and pick up logging again.
bool Logger::restart_application(int) {
    comport()->get_version();
    if (commands::connect_bootloader()) commands::cmd_run_application();
    // Back to the logging rate in every case: a failed entry leaves the link
    // at the bootloader's rate, where nothing the application sends is read.
    comport()->set_baudrate_now(baudrate_);
    comport()->release();
    set_claimed(false);
    return false;
}

// s: once the application announces itself, ask it for a soft restart.
bool Logger::soft_reboot(int) {
    comport()->get_version();
    if (wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT), 10.0)) write_raw(LOGGER_REBOOT);
    comport()->release();
    set_claimed(false);
    return false;
}

bool Logger::quit(int) {
    comport()->release();
    comport()->close();
    kavrin::sleep(1.0);
    exit_program(1);
    return false;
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

void set_log_file(const std::string& path) {
    std::lock_guard lock(log_mutex);
    log_file_override = path;
}

void set_log_unit(std::optional<int> model, const std::string& serial) {
    std::lock_guard lock(log_mutex);
    log_model = model;
    log_serial = serial;
}

void set_log_model(std::optional<int> model) {
    std::lock_guard lock(log_mutex);
    image_model = model;
}

std::optional<int> log_image_model() {
    std::lock_guard lock(log_mutex);
    return image_model;
}

std::string get_log_filename(const std::string& suffix) {
    std::string fixed;
    std::optional<int> model;
    std::string serial;
    {
        std::lock_guard lock(log_mutex);
        fixed = log_file_override;
        model = log_model;
        serial = log_serial;
    }
    if (!fixed.empty()) return with_suffix(fixed, suffix);
    const LocalTime t = local_time();
    const std::string unit = std::to_string(model.value_or(5047)) + (serial.empty() ? "" : "-" + file_name_safe(serial));
    return log_folder() + "/" + kavrin::format("%04d-%02d-%02d", t.year, t.month, t.day) + "-" + unit + "-log" +
           suffix + ".txt";
}

void set_screen_timestamps(bool on) { timestamps_on_screen = on; }
bool screen_timestamps() { return timestamps_on_screen; }
void set_screen_colour(bool on) { colour_on_screen = on; }

std::vector<std::string> logger_help_lines() {
    std::vector<std::string> lines;
    for (const auto& entry : key_table()) lines.push_back(entry.help);
    return lines;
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

ImageChangeScope::ImageChangeScope(std::function<bool()> changed) : previous_(std::move(image_change_test)) {
    image_change_test = std::move(changed);
}

ImageChangeScope::~ImageChangeScope() { image_change_test = std::move(previous_); }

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

namespace {
// The relay's traffic in the main log, line by line: what was typed to the
// modem as "relay> ", what came back as "relay< ".
class RelayLog {
public:
    ~RelayLog() {
        flush(typed_, "relay> ");
        flush(received_, "relay< ");
    }
    // What is typed starts an exchange: what came before it is a line of its own.
    void typed(const std::string& text) {
        flush(received_, "relay< ");
        add(typed_, text, "relay> ");
    }
    void received(const std::string& text) { add(received_, text, "relay< "); }

private:
    static void add(std::string& buffer, const std::string& text, const char* mark) {
        for (char c : text) {
            if (c == '\r' || c == '\n') {
                flush(buffer, mark);
            } else {
                buffer += c;
            }
        }
    }
    static void flush(std::string& buffer, const char* mark) {
        if (!buffer.empty()) app_write_log(mark + buffer);
        buffer.clear();
    }
    std::string typed_, received_;
};
}  // namespace

void relay_uarts() {
    kavrin::line("");
    kavrin::line("F5 - send some test AT commands");
    kavrin::line("F4 - leave the relay and log again (Ctrl-C quits)");
    kavrin::line("");
    RelayLog log;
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
                        log.typed(at + "\r");
                        // The modem's answer goes to a terminal: control bytes are
                        // shown as "." like everything else the unit sends.
                        const std::string answer = shown(read_sliced(200, 0.6));
                        kavrin::line(answer);
                        log.received(answer + "\n");
                    }
                }
            } else if (key > 0 && key <= 127) {
                const std::string typed(1, static_cast<char>(key));
                write_key_text(typed);
                log.typed(typed);
                kavrin::out(key == '\r' ? typed + "\n" : typed);
            }
        }
        const std::string received = read_sliced(1, PASS_READ_TIMEOUT);
        if (!received.empty()) {
            kavrin::out(shown(received));
            log.received(shown(received));
        }
    }
}

}  // namespace msg
