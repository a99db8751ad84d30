#include "util/console_keys.h"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

namespace kavrin {

// ---- decoding ----------------------------------------------------------

namespace {
constexpr int ESC = 27;
constexpr int F1_SCAN_CODE = 59;
constexpr int F6_SCAN_CODE = 64;   // F6..F10: 64..68
constexpr int F11_SCAN_CODE = 133;  // F11, F12: 133, 134
constexpr size_t MAX_CSI_PARAMETERS = 16;  // longer is no key of ours
}  // namespace

namespace {
// The scan code of the function key that sends ESC [ `number` ~.
std::optional<int> function_key_scan_code(const std::string& number) {
    static const std::pair<const char*, int> keys[] = {
        {"11", F1_SCAN_CODE},      {"12", F1_SCAN_CODE + 1},  {"13", F1_SCAN_CODE + 2},
        {"14", F1_SCAN_CODE + 3},  {"15", F1_SCAN_CODE + 4},  {"17", F6_SCAN_CODE},
        {"18", F6_SCAN_CODE + 1},  {"19", F6_SCAN_CODE + 2},  {"20", F6_SCAN_CODE + 3},
        {"21", F6_SCAN_CODE + 4},  {"23", F11_SCAN_CODE},     {"24", F11_SCAN_CODE + 1},
    };
    for (const auto& [text, code] : keys)
        if (number == text) return code;
    return std::nullopt;
}
}  // namespace

KeyDecoder::KeyDecoder(ByteSource& source, int esc_gap_ms) : source_(source), gap_ms_(esc_gap_ms) {}

bool KeyDecoder::kbhit() {
    while (pending_.empty()) {
        auto byte = source_.next(0);
        if (!byte) break;
        decode(*byte);  // may give no key at all (a dropped sequence)
    }
    return !pending_.empty();
}

int KeyDecoder::getch() {
    while (pending_.empty()) {
        auto byte = source_.next(-1);
        if (!byte) {
            if (source_.ended()) return -1;
            continue;
        }
        decode(*byte);
    }
    int key = pending_.front();
    pending_.pop_front();
    return key;
}

void KeyDecoder::decode(uint8_t first) {
    if (first == ESC) {
        decode_escape();
    } else {
        pending_.push_back(first);
    }
}

void KeyDecoder::decode_escape() {
    // Esc pressed several times in a row: each one is a key of its own.
    for (;;) {
        auto second = source_.next(gap_ms_);
        if (!second) {
            pending_.push_back(ESC);  // nothing followed: the Esc key
            return;
        }
        if (*second == ESC) {
            pending_.push_back(ESC);
            continue;
        }
        if (*second == '[') {
            std::deque<int> seen{ESC, '['};
            decode_csi(seen);
            return;
        }
        if (*second == 'O') {
            auto final_byte = source_.next(gap_ms_);
            if (final_byte && *final_byte >= 'P' && *final_byte <= 'S') {
                pending_.insert(pending_.end(), {0, F1_SCAN_CODE + (*final_byte - 'P')});
            }
            // any other ESC O x (keypad, arrows in application mode) is dropped
            return;
        }
        // Esc followed by a plain key: Alt+key on most terminals, which is
        // no key of ours; above all it must not count as the Esc key.
        return;
    }
}

void KeyDecoder::decode_csi(std::deque<int>& seen) {
    // What came after the Esc, as plain keys: a sequence cut off part-way
    // (or one that was no sequence after all) never gives the Esc key.
    auto hand_on_as_sent = [&] { pending_.insert(pending_.end(), seen.begin() + 1, seen.end()); };

    auto byte = source_.next(gap_ms_);
    if (!byte) return hand_on_as_sent();
    seen.push_back(*byte);

    if (*byte == '[') {  // the linux console: ESC [ [ A..E
        auto letter = source_.next(gap_ms_);
        if (!letter) return hand_on_as_sent();
        if (*letter >= 'A' && *letter <= 'E') {
            pending_.insert(pending_.end(), {0, F1_SCAN_CODE + (*letter - 'A')});
        }
        return;
    }

    // Parameter and intermediate bytes, then one final byte.
    std::string parameters;
    while (!(*byte >= 0x40 && *byte <= 0x7E)) {
        if (*byte < 0x20 || *byte > 0x3F) return hand_on_as_sent();  // not a sequence after all
        parameters += static_cast<char>(*byte);
        if (parameters.size() > MAX_CSI_PARAMETERS) return;  // drop an endless sequence
        byte = source_.next(gap_ms_);
        if (!byte) return hand_on_as_sent();
        seen.push_back(*byte);
    }
    // ESC [ n ~ without modifiers: F1..F12 by their numbers; every other
    // sequence is dropped.
    if (*byte == '~') {
        if (auto code = function_key_scan_code(parameters)) pending_.insert(pending_.end(), {0, *code});
    }
}

// ---- raw terminal mode -------------------------------------------------

namespace {

// One terminal at a time is in raw mode; its former settings are kept here
// so that exit and signal handlers can put them back.
int raw_fd = -1;
termios saved_mode{};
termios raw_mode{};
volatile sig_atomic_t raw_on = 0;
// The program was stopped (Ctrl-Z) while in raw mode: raw mode comes back
// when it is continued.
volatile sig_atomic_t raw_when_continued = 0;

constexpr int HOOKED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[std::size(HOOKED_SIGNALS)];
std::once_flag signals_hooked;

void on_signal(int sig, siginfo_t* info, void* context) {
    restore_terminal();
    for (size_t i = 0; i < std::size(HOOKED_SIGNALS); ++i) {
        if (HOOKED_SIGNALS[i] != sig) continue;
        const struct sigaction& previous = previous_actions[i];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
            return;
        }
        if (previous.sa_handler == SIG_IGN) return;
        if (previous.sa_handler != SIG_DFL) {
            previous.sa_handler(sig);  // the program's own handler (Ctrl-C in the logger, say)
            return;
        }
        // Default action: end the process as the signal would have.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
}

// Raw mode again after the program is continued (fg), when it has the
// terminal: the shell set the terminal back to its own mode meanwhile (keys
// would be echoed and line-buffered). In the background the next key poll
// enters raw mode instead. Only async-signal-safe calls here.
void resume_raw_mode() {
    if (!raw_when_continued && !raw_on) return;
    if (raw_fd < 0 || tcgetpgrp(raw_fd) != getpgrp()) {
        raw_on = 0;  // the next poll enters it
        raw_when_continued = 0;
        return;
    }
    raw_when_continued = 0;
    raw_on = 1;
    tcsetattr(raw_fd, TCSANOW, &raw_mode);
}

void on_continue(int) {
    const int saved_errno = errno;
    resume_raw_mode();
    errno = saved_errno;
}

// Ctrl-Z: the terminal goes back to the shell as it was, the program stops,
// and raw mode comes back when it is continued.
void on_terminal_stop(int sig) {
    const int saved_errno = errno;
    if (raw_on) {
        restore_terminal();
        raw_when_continued = 1;
    }
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    sigaction(sig, &stop, &ours);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);  // stops here until SIGCONT
    pthread_sigmask(SIG_BLOCK, &unblock, nullptr);
    sigaction(sig, &ours, nullptr);
    resume_raw_mode();
    errno = saved_errno;
}

// Stop and continue are hooked beside the signals that end the program; a
// stop signal the program ignores (no job control) stays ignored.
void hook_stop_and_continue() {
    const std::pair<int, void (*)(int)> hooks[] = {{SIGTSTP, on_terminal_stop}, {SIGCONT, on_continue}};
    for (const auto& [sig, handler] : hooks) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// Hooks the signals that end the program, once, on the first raw input; a
// handler the program had then is chained behind the restore. A program that
// takes a signal over later puts the terminal back itself (restore_terminal).
void hook_signals() {
    std::atexit(restore_terminal);
    // A program that ends with quick_exit (the upgrade window while a run
    // is in progress) skips the atexit handlers.
    std::at_quick_exit(restore_terminal);
    for (size_t i = 0; i < std::size(HOOKED_SIGNALS); ++i) {
        struct sigaction current {};
        if (sigaction(HOOKED_SIGNALS[i], nullptr, &current) != 0) continue;
        // A signal the program ignores (SIGHUP under nohup) stays ignored.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        previous_actions[i] = current;
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(HOOKED_SIGNALS[i], &action, nullptr);
    }
    hook_stop_and_continue();
}

bool enter_raw_mode(int fd) {
    if (raw_on && raw_fd == fd) return true;
    restore_terminal();
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return false;
    std::call_once(signals_hooked, hook_signals);
    saved_mode = mode;
    raw_fd = fd;
    // Keys one by one and unechoed; Enter gives a carriage return as on other
    // consoles; Ctrl-C still raises SIGINT.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    raw_mode = mode;
    raw_on = 1;  // before the change, so that a signal in between restores
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        raw_on = 0;
        return false;
    }
    return true;
}

}  // namespace

void restore_terminal() {
    if (raw_on) {
        raw_on = 0;
        tcsetattr(raw_fd, TCSANOW, &saved_mode);
    }
}

// ---- the terminal as a byte source -------------------------------------

class TerminalKeys::FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}

    std::optional<uint8_t> next(int wait_ms) override {
        while (!ended_) {
            pollfd request{fd_, POLLIN, 0};
            int ready = ::poll(&request, 1, wait_ms);
            if (ready < 0) {
                if (errno == EINTR && wait_ms < 0) continue;
                if (errno != EINTR) ended_ = true;
                return std::nullopt;
            }
            if (ready == 0) return std::nullopt;
            uint8_t byte = 0;
            ssize_t n = ::read(fd_, &byte, 1);
            if (n == 1) return byte;
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (wait_ms < 0) continue;
                return std::nullopt;
            }
            ended_ = true;  // end of input, or the terminal hung up
        }
        return std::nullopt;
    }
    bool ended() const override { return ended_; }

private:
    int fd_;
    bool ended_ = false;
};

TerminalKeys::TerminalKeys(int fd) : fd_(fd), source_(std::make_unique<FdSource>(fd)), decoder_(*source_) {}

TerminalKeys::~TerminalKeys() {
    if (raw_fd == fd_) restore_terminal();
}

bool TerminalKeys::kbhit() {
    enter_raw_mode(fd_);
    return decoder_.kbhit();
}

int TerminalKeys::getch() {
    enter_raw_mode(fd_);
    return decoder_.getch();
}

bool console_key_polling_available(int fd) { return ::isatty(fd) == 1; }

bool console_attached() {
    return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
}

std::unique_ptr<KeySource> make_console_key_source() {
    if (console_key_polling_available(STDIN_FILENO)) return std::make_unique<TerminalKeys>(STDIN_FILENO);
    return std::make_unique<NoKeys>();
}

}  // namespace kavrin
