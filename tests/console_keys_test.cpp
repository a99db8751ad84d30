// The console key source: terminal key sequences to key bytes, and the raw
// terminal mode that must be put back on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <vector>

#include "util/console_keys.h"

using kavrin::KeyDecoder;

namespace {

constexpr int PAUSE = -1;  // no byte within any finite wait

// Bytes as a terminal sends them, with pauses longer than the Esc gap.
class ScriptSource final : public kavrin::ByteSource {
public:
    explicit ScriptSource(std::vector<int> script) : script_(script.begin(), script.end()) {}
    std::optional<uint8_t> next(int wait_ms) override {
        while (!script_.empty() && script_.front() == PAUSE) {
            script_.pop_front();
            if (wait_ms >= 0) return std::nullopt;
        }
        if (script_.empty()) return std::nullopt;
        int byte = script_.front();
        script_.pop_front();
        return static_cast<uint8_t>(byte);
    }
    bool ended() const override { return script_.empty(); }

private:
    std::deque<int> script_;
};

std::vector<int> keys_of(std::vector<int> script) {
    ScriptSource source(std::move(script));
    KeyDecoder decoder(source);
    std::vector<int> keys;
    for (int key = decoder.getch(); key != -1; key = decoder.getch()) keys.push_back(key);
    return keys;
}

std::vector<int> bytes(const std::string& s) { return std::vector<int>(s.begin(), s.end()); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(KeyDecoder, SequencesToKeys) {
    struct Case {
        const char* what;
        std::vector<int> sent;
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"plain keys", bytes("q h\r"), {'q', ' ', 'h', '\r'}},
        {"bytes above 127 as they are", {0xC3, 0xA9}, {0xC3, 0xA9}},
        {"F1..F4 as ESC O P..S", bytes("\x1bOP\x1bOQ\x1bOR\x1bOS"), {0, 59, 0, 60, 0, 61, 0, 62}},
        {"F1..F5 as ESC [ 1 1 ~ ..", bytes("\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~"),
         {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
        {"F1..F5 on the linux console", bytes("\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E"),
         {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
        {"lone Esc before a pause", bytes("\x1b") + std::vector<int>{PAUSE} + bytes("x"), {27, 'x'}},
        {"lone Esc at the end", bytes("a\x1b"), {'a', 27}},
        {"Esc pressed twice", bytes("\x1b\x1b") + std::vector<int>{PAUSE}, {27, 27}},
        {"Esc then F1", bytes("\x1b\x1bOP"), {27, 0, 59}},
        {"F6..F12 as ESC [ n ~", bytes("\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~"),
         {0, 64, 0, 65, 0, 66, 0, 67, 0, 68, 0, 133, 0, 134}},
        {"Alt+key is no Esc: dropped whole", bytes("\x1bx\x1bq\x1b\x1bxk"), {27, 'k'}},
        {"arrows, modified F1 and F5, F13, keypad: dropped whole",
         bytes("\x1b[A\x1b[1;5P\x1b[15;2~\x1b[25~\x1bOA\x1b[[Z") + bytes("k"), {'k'}},
        {"cut-off sequence as sent, without its Esc", bytes("\x1b[1") + std::vector<int>{PAUSE} + bytes("1~"),
         {'[', '1', '1', '~'}},
        {"cut-off ESC O dropped", bytes("\x1bO") + std::vector<int>{PAUSE} + bytes("k"), {'k'}},
        {"endless parameters dropped", bytes("\x1b[") + std::vector<int>(40, '1') + bytes("~z"),
         std::vector<int>(23, '1') + bytes("~z")},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.sent), c.keys) << c.what;
}

TEST(KeyDecoder, KbhitNeverBlocksAndSkipsDroppedSequences) {
    ScriptSource source(bytes("\x1b[A") + std::vector<int>{PAUSE} + bytes("\x1bOQ"));
    KeyDecoder decoder(source);
    EXPECT_FALSE(decoder.kbhit());  // the arrow is no key, and nothing else is there yet
    EXPECT_TRUE(decoder.kbhit());
    EXPECT_EQ(decoder.getch(), 0);
    EXPECT_TRUE(decoder.kbhit());  // the scan code waits right behind the zero byte
    EXPECT_EQ(decoder.getch(), 60);
    EXPECT_FALSE(decoder.kbhit());
    EXPECT_EQ(decoder.getch(), -1);
}

namespace {

// A pseudo-terminal: keys are typed on the master side, polled on the slave.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        }
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    void type(const std::string& s) const { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
    bool canonical() const {
        termios mode{};
        tcgetattr(slave, &mode);
        return (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) && (mode.c_iflag & ICRNL);
    }
};

int wait_key(kavrin::KeySource& keys) {
    for (int i = 0; i < 12000 && !keys.kbhit(); ++i) usleep(5000);
    return keys.getch();
}

}  // namespace

TEST(TerminalKeys, RawWhilePollingAndRestoredAfterwards) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_TRUE(kavrin::console_key_polling_available(pty.slave));
    EXPECT_FALSE(kavrin::console_key_polling_available(-1));
    {
        kavrin::TerminalKeys keys(pty.slave);
        EXPECT_TRUE(pty.canonical());  // untouched until the first poll
        EXPECT_FALSE(keys.kbhit());
        EXPECT_FALSE(pty.canonical());

        pty.type("\x1b[12~q\r");
        EXPECT_EQ(wait_key(keys), 0);
        EXPECT_EQ(keys.getch(), 60);
        EXPECT_EQ(keys.getch(), 'q');
        EXPECT_EQ(keys.getch(), '\r');  // Enter stays a carriage return

        pty.type("\x1b");  // a lone Esc is told apart after a short gap
        EXPECT_EQ(wait_key(keys), 27);
        EXPECT_FALSE(keys.kbhit());
    }
    EXPECT_TRUE(pty.canonical());
}

TEST(TerminalKeys, ModeRestoredOnEveryWayOut) {
    struct Case {
        const char* what;
        void (*end)();
        int exit_status;  // -1: ended by the signal
        int signal;
    };
    const Case cases[] = {
        {"exit", [] { std::exit(1); }, 1, 0},
        {"quick_exit", [] { std::quick_exit(2); }, 2, 0},
        {"SIGINT", [] { std::raise(SIGINT); }, -1, SIGINT},
        {"SIGTERM", [] { std::raise(SIGTERM); }, -1, SIGTERM},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Never destroyed, as in a program that ends without unwinding;
            // held in a static so that the leak checker at exit sees it held.
            static kavrin::TerminalKeys* keys = nullptr;
            keys = new kavrin::TerminalKeys(pty.slave);
            keys->kbhit();
            c.end();
            _exit(99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.exit_status >= 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << c.what << " " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what << " " << status;
        }
        EXPECT_TRUE(pty.canonical()) << c.what;
    }
}

// Ctrl-Z and fg: the shell gets its terminal mode while the program is
// stopped, and may set its own mode again; once the program is continued,
// keys are unechoed and come one by one again. The same after a stop the
// program cannot catch (SIGSTOP). A session of its own plays the shell:
// the program runs in a foreground process group on a pseudo-terminal.
TEST(TerminalKeys, RawModeComesBackAfterStopAndContinue) {
    for (const int stop : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(stop == SIGTSTP ? "Ctrl-Z" : "SIGSTOP");
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        const pid_t shell = fork();
        ASSERT_GE(shell, 0);
        if (shell == 0) {
            // 1: no terminal; 2: the mode while stopped is not the shell's;
            // 3: the program did not stop; 4: keys not raw after fg.
            signal(SIGTTOU, SIG_IGN);
            alarm(60);  // a hang ends as a failure, and leaves no process behind
            if (setsid() < 0 || ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(1);
            termios shell_mode{};
            tcgetattr(pty.slave, &shell_mode);
            int ready[2], go[2];
            if (pipe(ready) != 0 || pipe(go) != 0) _exit(1);
            const pid_t program = fork();
            if (program == 0) {
                alarm(60);
                setpgid(0, 0);
                while (tcgetpgrp(pty.slave) != getpgrp()) usleep(1000);
                kavrin::TerminalKeys* keys = new kavrin::TerminalKeys(pty.slave);  // never destroyed
                keys->kbhit();
                char byte = 'r';
                if (::write(ready[1], &byte, 1) != 1) _exit(1);
                // Waits as the logger does, polling: ThreadSanitizer runs a
                // caught signal's handler only when the thread next enters a
                // call it intercepts, which a plain blocking read() is not,
                // so Ctrl-Z would never be handled there.
                fcntl(go[0], F_SETFL, O_NONBLOCK);
                while (::read(go[0], &byte, 1) != 1) usleep(1000);
                _exit(pty.canonical() ? 4 : 0);  // checked without polling keys again
            }
            setpgid(program, program);
            tcsetpgrp(pty.slave, program);
            char byte = 0;
            if (::read(ready[0], &byte, 1) != 1) _exit(1);
            kill(program, stop);
            int status = 0;
            if (waitpid(program, &status, WUNTRACED) != program || !WIFSTOPPED(status)) _exit(3);
            // The shell takes the terminal back, as it was before the program.
            tcsetpgrp(pty.slave, getpgrp());
            if (stop == SIGTSTP && !pty.canonical()) _exit(2);
            tcsetattr(pty.slave, TCSANOW, &shell_mode);
            // fg
            tcsetpgrp(pty.slave, program);
            kill(program, SIGCONT);
            if (::write(go[1], &byte, 1) != 1) _exit(1);
            if (waitpid(program, &status, 0) != program) _exit(1);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(shell, &status, 0), shell);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(TerminalKeys, ProgramsOwnSignalHandlerStillRuns) {
    // A fresh process, whose signals are not hooked yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static volatile sig_atomic_t caught = 0;
            std::signal(SIGINT, [](int) { caught = 1; });  // Ctrl-C, which the logger catches
            Pty pty;
            kavrin::TerminalKeys keys(pty.slave);
            keys.kbhit();
            std::raise(SIGINT);
            bool restored = pty.canonical();
            keys.kbhit();  // polling again goes back to raw input
            std::exit(caught && restored && !pty.canonical() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
