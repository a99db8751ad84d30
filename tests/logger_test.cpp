// The console logger over a scripted transport and injected keys: line
// cutting, filters, the signal-info log, the key commands, the relay mode,
// Ctrl-C, the watched image file and the dated log files.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "bootloader/protocol/handshake.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/link/msg.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"
#include "util/utf8_path.h"

namespace fs = std::filesystem;

namespace {

// What the unit sends and what the logger does with the link, shared between
// the test and the transport that init hands over to comport.
struct Line {
    std::deque<char> rx;                       // bytes the unit has sent
    std::deque<std::function<void()>> script;  // one step per empty read
    std::string written;                       // bytes the logger wrote
    std::vector<std::string> calls;            // get_version, release, close, baud:N
    bool connected = true;
    // Clock seconds of silence before an exhausted script unplugs the unit.
    double linger = 0;
    // Sees each byte the logger takes (to press a key at that moment).
    std::function<void(char)> on_read;
    // Answers what the logger writes (the modem's replies in relay mode).
    std::function<void(const std::string&)> on_write;
    // Ctrl-C is pressed during the nth read of the silent (lingering) unit;
    // the time-outs of the reads after it are kept.
    int interrupt_on_idle_read = 0;
    std::vector<double> reads_after_interrupt;

    void send(const std::string& s) { rx.insert(rx.end(), s.begin(), s.end()); }
    void then(std::function<void()> step) { script.push_back(std::move(step)); }
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Reads never wait: an empty read runs the next script step; with the
// script used up the unit is unplugged, which ends the logger.
class ScriptedTransport final : public kavrin::Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    bool connect(int, int) override { return true; }
    bool isconnected() override { return line_->connected; }
    bool get_version() override {
        line_->calls.push_back("get_version");
        return true;
    }
    void set_baudrate(int baud) override { line_->calls.push_back("baud:" + std::to_string(baud)); }
    void set_baudrate_now(int baud) override { line_->calls.push_back("baud_now:" + std::to_string(baud)); }
    void write(const std::string& data) override {
        line_->written += data;
        if (line_->on_write) line_->on_write(data);
    }
    std::string read(size_t length, double timeout) override {
        if (line_->interrupt_on_idle_read < 0) line_->reads_after_interrupt.push_back(timeout);
        if (line_->rx.empty()) {
            if (line_->script.empty()) {
                if (line_->interrupt_on_idle_read > 0 && --line_->interrupt_on_idle_read == 0) {
                    line_->interrupt_on_idle_read = -1;
                    std::raise(SIGINT);
                }
                if (line_->linger > 0) {
                    const double idle = std::min(timeout, line_->linger);
                    line_->linger -= idle;
                    kavrin::sleep(idle);
                    return "";
                }
                line_->connected = false;
                return "";
            }
            auto step = std::move(line_->script.front());
            line_->script.pop_front();
            step();
            return "";
        }
        std::string s;
        while (!line_->rx.empty() && s.size() < length) {
            const char c = line_->rx.front();
            line_->rx.pop_front();
            s += c;
            if (line_->on_read) line_->on_read(c);
        }
        return s;
    }
    void release() override { line_->calls.push_back("release"); }
    void close() override {
        line_->calls.push_back("close");
        line_->connected = false;
    }

private:
    std::shared_ptr<Line> line_;
};

class ScriptedKeys final : public kavrin::KeySource {
public:
    bool kbhit() override {
        // A test whose key would never come ends instead of hanging.
        if (keys.empty() && ++idle_polls > 100000) keys.push_back('q');
        if (!keys.empty()) idle_polls = 0;
        return !keys.empty();
    }
    int getch() override {
        if (keys.empty()) return -1;
        int k = keys.front();
        keys.pop_front();
        return k;
    }
    void type(std::initializer_list<int> ks) { keys.insert(keys.end(), ks); }
    void type(const std::string& s) {
        for (unsigned char c : s) keys.push_back(c);
    }
    std::deque<int> keys;
    int idle_polls = 0;
};

struct ProgramExit {
    int status;
};

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The text of each log line, without its time stamp and blank.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.size() >= 20 ? l.substr(20) : "<short:" + l + ">");
    return out;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("logger_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        msg::set_log_folder((folder / "logs").string());
        msg::set_local_time_source([this] { return now; });
        msg::set_usb_factory([this] { return std::make_unique<ScriptedTransport>(line); });
        msg::set_key_source(&keys);
        msg::set_exit_handler([](int status) { throw ProgramExit{status}; });
        msg::init(true);
        console.clear();
    }
    void TearDown() override {
        msg::set_exit_handler(nullptr);
        msg::set_key_source(nullptr);
        msg::set_usb_factory(nullptr);
        msg::set_local_time_source(nullptr);
        msg::set_log_folder("");
        fs::remove_all(folder);
    }

    fs::path main_log() const { return folder / "logs" / "2024-03-01-5047-log.txt"; }
    fs::path signal_log() const { return folder / "logs" / "2024-03-01-5047-log-signal-info.txt"; }
    // Log lines after the two header lines of the logger's start.
    std::vector<std::string> logged(const fs::path& p) const {
        auto t = texts(read_lines(p));
        if (t.size() >= 2) t.erase(t.begin(), t.begin() + 2);
        return t;
    }

    std::optional<std::string> run(std::optional<std::string> filename = {}, bool log = true,
                                   std::optional<std::vector<std::string>> log_to_file = {}) {
        return msg::app_logger(4800, filename, log, log_to_file);
    }
    int run_until_exit(std::optional<std::vector<std::string>> log_to_file = {}) {
        try {
            run({}, true, log_to_file);
        } catch (const ProgramExit& e) {
            return e.status;
        }
        return -1;
    }

    kavrin::VirtualClock vclock;
    kavrin::ClockGuard clock_guard{vclock};
    std::shared_ptr<Line> line = std::make_shared<Line>();
    ScriptedKeys keys;
    msg::LocalTime now{2024, 3, 1, 13, 5, 9, 42917};
    fs::path folder;
    kavrin::ConsoleCapture console;
};

TEST_F(LoggerTest, StartWritesHeadersSetsRateAndEndsWhenTheLinkIsGone) {
    EXPECT_EQ(run(), std::nullopt);
    const std::vector<std::string> header = {std::string(59, '-'), "**** New log started ***"};
    EXPECT_EQ(texts(read_lines(main_log())), header);
    EXPECT_EQ(texts(read_lines(signal_log())), header);
    EXPECT_EQ(read_lines(main_log())[0].substr(0, 20), "240301-13:05:09.042 ");
    EXPECT_EQ(line->calls.front(), "baud_now:4800");
}

TEST_F(LoggerTest, CutsLinesAndShowsNonPrintableBytesAsDots) {
    // CR LF gives one line; a lone LF at a line start is dropped; a CR alone
    // gives an empty line; control bytes and bytes above 0x7E become ".";
    // tab, VT and FF stay.
    line->send(std::string("abc\r\n") + "\n" + std::string("x\x01\x00\x7f\xff" "y\n", 7) + "\r" +
               "t\tv\x0b" "f\x0c\r");
    EXPECT_EQ(run(), std::nullopt);
    const std::vector<std::string> expected = {"abc", "x....y", "", "t\tv\x0b" "f\x0c"};
    EXPECT_EQ(logged(main_log()), expected);
    EXPECT_TRUE(console.contains("abc\nx....y\n\nt\tv\x0b" "f\x0c\n"));
    // The empty line is the time stamp and one blank.
    EXPECT_EQ(read_lines(main_log())[4], "240301-13:05:09.042 ");
}

TEST_F(LoggerTest, LogFlagOffKeepsOnlyTheHeaders) {
    line->send("one\r\n");
    run({}, false);
    EXPECT_TRUE(logged(main_log()).empty());
    EXPECT_TRUE(console.contains("one\n"));
}

TEST_F(LoggerTest, FilterShowsAMatchAndTheTwoLinesAfterIt) {
    keys.type("v");
    line->then([] {});  // the key is read on the first (empty) pass
    line->then([this] {
        line->send("a\rADC: 1\rb\rc\rd\rADC: 2\re\rADC: 3\rf\rg\rh\r");
        line->then([this] {
            keys.type("a");
            line->then([this] { line->send("all\r"); });
        });
    });
    console.clear();
    run();
    EXPECT_EQ(console.text(),
              "Filter v: only lines with CMGL:, ADC: and the two after each are shown; the screen stays silent "
              "until one comes (every line still goes to the log; a shows every line).\n"
              "ADC: 1\nb\nc\nADC: 2\ne\nADC: 3\nf\ng\n"
              "Filter off: every line is shown.\nall\n");
    // Every line still reaches the main log.
    EXPECT_EQ(logged(main_log()).size(), 12u);
}

TEST_F(LoggerTest, FilterKeysTakeTheirWordLists) {
    // One line per key that matches only that key's list (and not v's).
    struct Case {
        char key;
        std::string shown, hidden;
    } cases[] = {
        {'i', "ir_send 5", "Thermostat 1"},
        {'t', "Thermostat 1", "ir_send 5"},
        {'g', "AT#SRECV=1", "Int: 3"},
        {'v', "ADC: 7", "AT#SRECV=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        line->connected = true;
        keys.type(std::string(1, c.key));
        line->then([] {});
        // Three filler lines between the two so that a match's tail is used up.
        line->then([&] { line->send(c.shown + "\rx\ry\rz\r" + c.hidden + "\r"); });
        console.clear();
        run();
        EXPECT_TRUE(console.contains(c.shown + "\n"));
        EXPECT_FALSE(console.contains(c.hidden));
    }
}

TEST_F(LoggerTest, SignalInfoLogTakesEveryThirtiethCsqLineAndWritesTwoWordLinesTwice) {
    std::string sent;
    for (int i = 1; i <= 61; ++i) {
        sent += "+CSQ: " + std::to_string(i) + "\r";
        if (i == 10) sent += "no CSQ word here\r";  // counts, is not written
    }
    sent += "Kavrin ADC: 9\r";
    line->send(sent);
    run({}, true, std::vector<std::string>{"+CSQ", "Kavrin", "ADC:"});
    const std::vector<std::string> expected = {"+CSQ: 1", "+CSQ: 30", "+CSQ: 60", "Kavrin ADC: 9",
                                               "Kavrin ADC: 9"};
    // Line 30 of "+CSQ" is the 31st line holding "CSQ", line 60 the 61st.
    EXPECT_EQ(logged(signal_log()), expected);
}

TEST_F(LoggerTest, KeysWriteToTheUnitAndPrint) {
    struct Case {
        std::vector<int> keys;
        std::string written;
        std::string console;
    } cases[] = {
        {{'0', '9', '^', 'x'}, "09^x", ""},
        {{0, 59}, "^\"", ""},
        {{0, 60}, "^#", ""},
        {{0, 63}, "^9", "Soft reboot\n"},
        {{0, 61}, "", "Unkown key: 61\n"},
        {{0, 64}, "", "Unkown key: 64\n"},    // F6
        {{0, 134}, "", "Unkown key: 134\n"},  // F12
        {{0, 200}, "", "Unkown key: 200\n"},
        {{'b'}, "", "\n*** Fire alarm about to be started ****\n"},
        {{'z', 0xE0, 'K', 3}, "", ""},  // unmapped keys and prefix bytes do nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.size() > 1 ? c.keys[1] : c.keys[0]);
        line->connected = true;
        line->written.clear();
        keys.type("!");  // the bridge claimed, so that the unit gets what is written
        line->then([] {});
        for (int k : c.keys) {
            keys.keys.push_back(k);
            line->then([] {});
        }
        console.clear();
        run();
        EXPECT_EQ(line->written, c.written);
        EXPECT_EQ(console.text(), "Enable writing to comport..\n" + c.console);
    }
}

// Over the USB bridge the unit gets nothing unless the bridge is claimed
// (!); the logger starts unclaimed and gives the claim up after r and s.
// A write key pressed unclaimed says so, once until the next claim.
TEST_F(LoggerTest, WriteKeysWhileUnclaimedSaySoOnce) {
    const std::string hint = "press ! to enable writing";
    keys.type({'1', 0, 59, '2'});
    for (int i = 0; i < 3; ++i) line->then([] {});
    line->then([this] { keys.type("!3"); });
    line->then([] {});
    line->then([this] { keys.type("s"); });  // s gives the claim up
    line->then([this] {
        line->send(std::string(handshake::APPLICATION_ANNOUNCEMENT));
        keys.type("4");
    });
    line->then([] {});
    console.clear();
    run();
    EXPECT_EQ(line->written, "1^\"23" + msg::LOGGER_REBOOT + "4");  // written all the same: the bridge decides
    const std::string text = console.text();
    const auto first = text.find(hint);
    ASSERT_NE(first, std::string::npos);
    const auto claimed = text.find("Enable writing to comport..");
    ASSERT_NE(claimed, std::string::npos);
    EXPECT_LT(first, claimed);
    EXPECT_EQ(text.find(hint, first + 1), text.find(hint, claimed)) << "once before the claim";
    EXPECT_NE(text.find(hint, claimed), std::string::npos) << "again after s gave the claim up";
}

// F4 unclaimed would enter a relay the unit does not serve, while nothing
// is logged: it shows the claim hint instead, each time, and logging goes on.
TEST_F(LoggerTest, F4WhileUnclaimedShowsTheClaimHintAndLoggingGoesOn) {
    keys.type({0, 62});
    line->then([] {});
    line->then([this] {
        line->send("one\r");
        keys.type({0, 62});
    });
    line->then([this] { line->send("two\r"); });
    console.clear();
    run();
    const std::string hint = "app_logger: The bridge is not claimed, the relay needs it: press ! to enable writing.\n";
    EXPECT_EQ(console.text(), hint + hint + "one\ntwo\n");
    EXPECT_EQ(line->written, "");
    EXPECT_EQ(logged(main_log()), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LoggerTest, BKeyMarksTheSignalInfoLogWithoutTouchingTheLine) {
    line->send("hal");
    line->then([this] { keys.type("b"); });
    line->then([this] { line->send("f\r"); });
    run();
    EXPECT_EQ(logged(signal_log()), std::vector<std::string>{" MICDATA: Fire alarm about to be started."});
    EXPECT_EQ(logged(main_log()), std::vector<std::string>{"half"});
    EXPECT_EQ(line->count("get_version"), 0);
}

TEST_F(LoggerTest, FrozenLinesAreLoggedWithTheTimeTheyArriveAndShownAfterTheFreeze) {
    keys.type(" ");
    line->then([] {});
    line->then([this] {
        now.second = 20;
        line->send("one\r");
    });
    line->then([this] {
        now.second = 31;
        line->send("two\r");
    });
    line->then([this] {
        EXPECT_EQ(console.text(), "") << "nothing shown while frozen";
        now.second = 45;
        keys.type("x");  // ends the freeze and is dropped
    });
    line->then([this] { line->send("three\r"); });
    console.clear();
    run();
    EXPECT_EQ(line->written, "");
    EXPECT_EQ(console.text(), "one\ntwo\nthree\n");
    const auto lines = read_lines(main_log());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "240301-13:05:20.042 one");
    EXPECT_EQ(lines[3], "240301-13:05:31.042 two");
    EXPECT_EQ(lines[4], "240301-13:05:45.042 three");
}

TEST_F(LoggerTest, BangClaimsTheBridge) {
    keys.type("!");
    line->then([] {});
    run();
    EXPECT_EQ(line->count("get_version"), 1);
}

TEST_F(LoggerTest, HelpPrintsAndFreezesUntilAKeyWhichIsDropped) {
    // h, then the key that ends the freeze ("9" would write to the unit if it
    // were not dropped), then "x", which acts.
    keys.type("h9x");
    line->then([] {});
    line->then([] {});
    console.clear();
    run();
    EXPECT_EQ(line->written, "x");
    // The help's lines of old come first, in their old order; the keys added
    // to the help follow them, then the state and the prompt.
    EXPECT_TRUE(console.contains(
        "\nHelp\n-------\n!       - get cookie and enable write\nF1 - echo on\nF2 - echo off\n"
        "F4 - relay UART1<->UART2\nb  - Write log indicating Fire alarm about to be started\n"
        "space   - freeze/unfreeze logger\nq       - quit logger\n"));
    EXPECT_TRUE(console.contains("\nFilter in force: none, every line is shown\nTime stamps on the screen: off\n"
                                 "Press space to continue...\n"));
}

TEST_F(LoggerTest, HelpListsEveryKeyOfTheKeyTableAndTheFilterInForce) {
    keys.type("vh ");
    line->then([] {});
    line->then([] {});
    console.clear();
    run();
    const std::string text = console.text();
    const auto helps = msg::logger_help_lines();
    for (const auto& help : helps) EXPECT_NE(text.find("\n" + help + "\n"), std::string::npos) << help;
    EXPECT_NE(text.find("\nFilter in force: v (CMGL:, ADC:)\n"), std::string::npos);
    // Every key the logger acts on, as the help names it.
    const char* const names[] = {"!", "F1", "F2", "F4", "F5", "b", "space", "q", "h", "0-9 ^ x", "r", "s",
                                 "a", "i", "t", "g", "v", "T", "Esc", "Ctrl-C", "Ctrl-Z"};
    for (const char* name : names) {
        const bool listed = std::any_of(helps.begin(), helps.end(),
                                        [&](const std::string& help) { return help.rfind(std::string(name) + " ", 0) == 0; });
        EXPECT_TRUE(listed) << name;
    }
    // v says that it silences the screen.
    EXPECT_NE(text.find("the screen stays silent until one comes"), std::string::npos);
}

TEST_F(LoggerTest, ScreenLinesTakeTimeStampsAndLevelColoursTheLogNeither) {
    struct Case {
        bool stamps, colour;
        std::string sent, shown;
    } cases[] = {
        {false, false, "ERROR x", "ERROR x\n"},
        {true, false, "app: up", "240301-13:05:09.042 app: up\n"},
        {false, true, "modem ERROR 3", "\x1b[31mmodem ERROR 3\x1b[0m\n"},
        {false, true, "WARN: low", "\x1b[33mWARN: low\x1b[0m\n"},
        {true, true, "plain", "240301-13:05:09.042 plain\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        line->connected = true;
        msg::set_screen_timestamps(c.stamps);
        msg::set_screen_colour(c.colour);
        line->send(c.sent + "\r");
        console.clear();
        run();
        EXPECT_EQ(console.text(), c.shown);
        EXPECT_EQ(logged(main_log()).back(), c.sent);
    }
    msg::set_screen_colour(false);
    // T switches the time stamps and says so.
    msg::set_screen_timestamps(false);
    line->connected = true;
    keys.type("T");
    line->then([] {});
    line->then([this] { line->send("late\r"); });
    console.clear();
    run();
    EXPECT_EQ(console.text(), "Time stamps on the screen: on\n240301-13:05:09.042 late\n");
    msg::set_screen_timestamps(false);
}

TEST_F(LoggerTest, SpaceFreezesAndAFunctionKeyLeavesItsScanCode) {
    // The zero byte of F1 ends the freeze; its scan code 59 (";") is then
    // read as an ordinary key and does nothing.
    keys.type({' ', 0, 59, '1'});
    for (int i = 0; i < 3; ++i) line->then([] {});
    run();
    EXPECT_EQ(line->written, "1");
}

TEST_F(LoggerTest, EscReprogramsAndDropsTheCharacterReadWithIt) {
    // Esc is pressed while the carriage return that would end "ab" is read.
    line->send("ab\r");
    line->on_read = [this](char c) {
        if (c == '\r') keys.type({27});
    };
    console.clear();
    EXPECT_EQ(run(), "reprogram");
    EXPECT_TRUE(logged(main_log()).empty());
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(line->connected);
}

TEST_F(LoggerTest, ChangedImageFileReprogramsAfterTheNextCharacter) {
    const fs::path image = folder / "app.hex";
    fs::create_directories(folder);
    std::ofstream(image) << ":00000001FF\n";
    line->send("a\r");
    line->then([&] {
        fs::last_write_time(image, fs::last_write_time(image) - std::chrono::seconds(5));  // earlier counts too
    });
    line->then([] {});  // silent: the change waits for a character
    line->then([this] { line->send("b"); });
    console.clear();
    EXPECT_EQ(run(image.string()), "reprogram");
    EXPECT_EQ(console.text(), "a\n\n\n Master has changed. Reprogram.....\n\n\n");
    EXPECT_EQ(line->script.size(), 0u);
}

// The image's name is UTF-8 text, as the command line gives it; the watch
// finds the file in a folder beyond ASCII (on Windows a narrow name was read
// in the ANSI code page, and the file was never found).
TEST_F(LoggerTest, ImageFileInAFolderBeyondAsciiIsWatched) {
    const fs::path image = folder / kavrin::utf8_path("prüfung-ü-тест") / "merged.hex";
    fs::create_directories(image.parent_path());
    std::ofstream(image) << ":00000001FF\n";
    line->send("a\r");
    line->then([&] {
        fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(3));
        line->send("b");
    });
    EXPECT_EQ(run(kavrin::utf8_text(image)), "reprogram");
    EXPECT_FALSE(console.contains("Cannot read")) << console.text();
    EXPECT_TRUE(console.contains("Master has changed")) << console.text();
}

TEST_F(LoggerTest, MissingOrRewrittenImageFileWaitsForTheFile) {
    const fs::path image = folder / "app.hex";
    fs::create_directories(folder);
    // Missing at start: logging goes on; once the file is there it counts as changed.
    line->send("a\r");
    line->then([&] { line->send("b\r"); });
    line->then([&] {
        std::ofstream(image) << ":00000001FF\n";
        line->send("c");
    });
    EXPECT_EQ(run(image.string()), "reprogram");
    EXPECT_TRUE(console.contains("a\nb\n"));

    // Removed while a build rewrites it: no change until it is back, and
    // the console is told once.
    line->then([&] {
        fs::remove(image);
        line->send("d\r");
    });
    line->then([&] { line->send("f\r"); });
    line->then([&] {
        std::ofstream(image) << ":00000001FF\n";
        fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(7));
        line->send("e");
    });
    console.clear();
    EXPECT_EQ(run(image.string()), "reprogram");
    EXPECT_TRUE(console.contains("d\n"));
    EXPECT_TRUE(console.contains("f\n"));
    const std::string gone = "app_logger: " + image.string() + " is gone; logging goes on until it is there again.";
    EXPECT_NE(console.text().find(gone), std::string::npos) << console.text();
    EXPECT_EQ(console.text().find(gone), console.text().rfind(gone));
    EXPECT_TRUE(console.contains("Master has changed"));
}

TEST_F(LoggerTest, SKeyWritesTheRebootVariantAfterTheAnnouncement) {
    keys.type("s");
    line->then([this] { line->send("\x01\x02" + std::string(handshake::APPLICATION_ANNOUNCEMENT)); });
    run();
    EXPECT_EQ(line->written, msg::LOGGER_REBOOT);
    EXPECT_EQ(line->count("get_version"), 1);
    EXPECT_EQ(line->count("release"), 1);
}

TEST_F(LoggerTest, SKeyWithoutAnnouncementWaitsTenSecondsWritesNothingAndReleases) {
    keys.type("s");
    line->then([] {});
    line->linger = 12.0;  // silent, but plugged in, a little longer than the wait
    const double start = kavrin::now();
    run();
    EXPECT_GE(kavrin::now() - start, 10.0);
    EXPECT_EQ(line->written, "");
    EXPECT_EQ(line->count("get_version"), 1);
    EXPECT_EQ(line->count("release"), 1);
    EXPECT_FALSE(console.contains("no longer connected"));
}

TEST_F(LoggerTest, FailedRKeyReleasesAndLogsOnAtTheLoggingRate) {
    keys.type("r");
    line->then([] {});
    line->linger = 120.0;  // silent: three entries fail, then the unit is unplugged
    run();
    EXPECT_TRUE(console.contains("connect_bootloader: ERROR! Failed connecting to the boot loader."));
    ASSERT_GE(line->calls.size(), 3u);
    const std::vector<std::string> tail(line->calls.end() - 3, line->calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"baud:250000", "baud_now:4800", "release"}));
}

// Ctrl-C is noticed within one slice of 0.1 s in every wait the logger
// reaches: the read it came in is the last one.
TEST_F(LoggerTest, CtrlCEndsEveryWaitAtOnce) {
    struct Case {
        const char* what;
        std::vector<int> keys;
        int idle_read;
    } cases[] = {
        {"r, in the bootloader entry", {'r'}, 8},
        {"s, waiting for the announcement", {'s'}, 3},
        {"F5 burst in relay mode", {'!', 0, 62, 0, 63}, 2},
        {"freeze", {' '}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line = std::make_shared<Line>();
        msg::init(true);
        keys.keys.assign(c.keys.begin(), c.keys.end());
        line->then([] {});
        line->linger = 100.0;
        line->interrupt_on_idle_read = c.idle_read;
        console.clear();
        EXPECT_EQ(run_until_exit(), 1);
        EXPECT_EQ(line->interrupt_on_idle_read, -1) << "Ctrl-C was pressed";
        EXPECT_TRUE(line->reads_after_interrupt.empty()) << line->reads_after_interrupt.size() << " reads, first "
                                                         << line->reads_after_interrupt.front();
        EXPECT_EQ(line->count("close"), 1);
        EXPECT_TRUE(console.contains("Ctrl-C\n"));
    }
}

TEST_F(LoggerTest, QuitReleasesClosesAndExitsWithOne) {
    keys.type("q");
    line->then([] {});
    EXPECT_EQ(run_until_exit(), 1);
    EXPECT_EQ(line->count("release"), 1);
    EXPECT_EQ(line->count("close"), 1);
}

TEST_F(LoggerTest, CtrlCClosesPrintsAndExitsWithOne) {
    line->send("a\r");
    line->then([] { std::raise(SIGINT); });
    EXPECT_EQ(run_until_exit(), 1);
    EXPECT_EQ(line->count("close"), 1);
    EXPECT_TRUE(console.contains("a\nCtrl-C\n"));
    // The logger's handler is gone again: a later SIGINT is not swallowed.
#ifdef _WIN32
    EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
#else
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    EXPECT_TRUE(current.sa_handler == SIG_DFL || (current.sa_flags & SA_SIGINFO));
#endif
}

TEST_F(LoggerTest, RelayPassesKeysSendsTheAtBurstAndReturnsOnF4) {
    // The modem answers every AT command; after the last one F4 ends the
    // relay, and the unit's next line reaches the logger again.
    line->on_write = [this](const std::string& data) {
        if (data.size() > 1 && data.back() == '\r') line->send("OK\r\n");
        if (data == msg::relay_at_commands().back() + "\r") keys.type({0, 62});
        if (data == "^^^") line->send("after\r");
    };
    line->send("before\r");
    line->then([this] { keys.type({'!', 0, 62}); });
    line->then([] {});
    line->then([this] { line->send("+CSQ\x01"); });  // shown by the relay, not logged
    line->then([this] { keys.type({'A', '\r', 0xE5, 0, 63}); });
    line->linger = 30.0;  // the burst's reads wait on a silent line
    console.clear();
    run({}, true, std::vector<std::string>{"CSQ"});

    std::string expected_written = "^)A\r";
    for (const auto& at : msg::relay_at_commands()) expected_written += at + "\r";
    expected_written += "^^^";
    EXPECT_EQ(line->written, expected_written);
    EXPECT_EQ(msg::relay_at_commands().size(), 23u);
    EXPECT_EQ(msg::relay_at_commands().front(), "AT+CGMM");
    EXPECT_EQ(msg::relay_at_commands().back(), "at+cesq");

    const std::string text = console.text();
    EXPECT_NE(text.find("before\nEnable writing to comport..\nRelay UART1<->UART2....\n\n"
                        "F5 - send some test AT commands\nF4 - leave the relay and log again (Ctrl-C quits)\n\n"
                        "+CSQ.A\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nAT+CGMM\nOK\r\n\nAT+CGSN\nOK\r\n\n"), std::string::npos);
    EXPECT_NE(text.find("\nat+cesq\nOK\r\n\nafter\n"), std::string::npos);
    // The relay's traffic goes to the main log, not through the filters or
    // the signal-info log: the signal-info log holds no CSQ line.
    EXPECT_TRUE(logged(signal_log()).empty());
    std::vector<std::string> expected_log = {"before", "relay< +CSQ.", "relay> A"};
    for (const auto& at : msg::relay_at_commands()) {
        expected_log.push_back("relay> " + at);
        expected_log.push_back("relay< OK");
    }
    expected_log.push_back("after");
    EXPECT_EQ(logged(main_log()), expected_log);
}

TEST_F(LoggerTest, CtrlCInRelayMode) {
    keys.type({'!', 0, 62});
    line->then([] {});
    line->then([] { std::raise(SIGINT); });
    EXPECT_EQ(run_until_exit(), 1);
    EXPECT_TRUE(console.contains("Ctrl-C\n"));
}

TEST(LoggerNames, DatedFileNamesAndTimeStamps) {
    msg::LocalTime t{2024, 3, 1, 13, 5, 9, 42917};
    msg::set_local_time_source([&] { return t; });
    EXPECT_EQ(msg::get_log_filename(), "./kavrin-logs/2024-03-01-5047-log.txt");
    EXPECT_EQ(msg::get_log_filename("-signal-info"), "./kavrin-logs/2024-03-01-5047-log-signal-info.txt");
    EXPECT_EQ(msg::get_timestamp(), "240301-13:05:09.042");
    t = {2009, 12, 31, 23, 59, 59, 999999};
    EXPECT_EQ(msg::get_timestamp(), "091231-23:59:59.999");
    t = {2010, 1, 2, 0, 0, 0, 999};
    EXPECT_EQ(msg::get_timestamp(), "100102-00:00:00.000");
    msg::set_local_time_source(nullptr);
    EXPECT_EQ(msg::get_timestamp().size(), 19u);
}

TEST(LoggerNames, LogNamedByTheUnitOrByTheDevelopersChoice) {
    msg::LocalTime t{2024, 3, 1, 13, 5, 9, 42917};
    msg::set_local_time_source([&] { return t; });
    struct Case {
        std::optional<int> model;
        std::string serial, file, main, signal;
    } cases[] = {
        {5012, "KV000001", "", "./kavrin-logs/2024-03-01-5012-KV000001-log.txt",
         "./kavrin-logs/2024-03-01-5012-KV000001-log-signal-info.txt"},
        {std::nullopt, "a/b c", "", "./kavrin-logs/2024-03-01-5047-a_b_c-log.txt",
         "./kavrin-logs/2024-03-01-5047-a_b_c-log-signal-info.txt"},
        {5047, "", "", "./kavrin-logs/2024-03-01-5047-log.txt", "./kavrin-logs/2024-03-01-5047-log-signal-info.txt"},
        {5012, "KV1", "bench/unit.log", "bench/unit.log", "bench/unit-signal-info.log"},
        {5012, "KV1", "bench.d/unit", "bench.d/unit", "bench.d/unit-signal-info"},
        {5012, "KV1", ".hidden", ".hidden", ".hidden-signal-info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main);
        msg::set_log_unit(c.model, c.serial);
        msg::set_log_file(c.file);
        EXPECT_EQ(msg::get_log_filename(), c.main);
        EXPECT_EQ(msg::get_log_filename(msg::SIGNAL_INFO_SUFFIX), c.signal);
    }
    msg::set_log_file("");
    msg::set_log_unit(std::nullopt, "");
    msg::set_local_time_source(nullptr);
}

TEST_F(LoggerTest, LoggerNamesItsLogByTheImagesModelAndSaysTheName) {
    msg::set_log_model(5012);
    line->send("one\r");
    console.clear();
    run();
    const fs::path named = folder / "logs" / "2024-03-01-5012-log.txt";
    EXPECT_EQ(logged(named), std::vector<std::string>{"one"});
    // The name said is the file written (in the logger's own spelling).
    const std::string said = msg::get_log_filename();
    EXPECT_TRUE(console.contains("Main log:        " + said + "\n")) << said;
    EXPECT_TRUE(fs::equivalent(said, named)) << said;
    msg::set_log_model(std::nullopt);
    msg::set_log_unit(std::nullopt, "");
}

TEST_F(LoggerTest, LinesAfterMidnightGoToTheNextDaysFiles) {
    now = {2024, 2, 29, 23, 59, 59, 999000};
    line->send("late +CSQ\r");
    line->then([this] {
        now = {2024, 3, 1, 0, 0, 0, 1000};
        line->send("early +CSQ\r");
    });
    run({}, true, std::vector<std::string>{"+CSQ"});
    const fs::path before = folder / "logs" / "2024-02-29-5047-log.txt";
    EXPECT_EQ(logged(before), std::vector<std::string>{"late +CSQ"});
    EXPECT_EQ(read_lines(before).back().substr(0, 19), "240229-23:59:59.999");
    EXPECT_EQ(texts(read_lines(main_log())), std::vector<std::string>{"early +CSQ"});
    EXPECT_EQ(texts(read_lines(folder / "logs" / "2024-02-29-5047-log-signal-info.txt")).back(), "late +CSQ");
    EXPECT_EQ(texts(read_lines(signal_log())), std::vector<std::string>{});  // counter at 1 after the first
}

TEST_F(LoggerTest, UnwritableLogIsReportedOnceAndLoggingGoesOn) {
    fs::create_directories(folder);
    std::ofstream(folder / "blocker") << "a file where the folder should be";
    msg::set_log_folder((folder / "blocker" / "logs").string());
    line->send("one\rtwo\r");
    console.clear();
    EXPECT_EQ(run(), std::nullopt);
    const std::string text = console.text();
    EXPECT_NE(text.find("one\ntwo\n"), std::string::npos);
    const auto first = text.find("app_write_log: Cannot write");
    ASSERT_NE(first, std::string::npos);
    // Once for each of the two logs, not once per line.
    const auto second = text.find("app_write_log: Cannot write", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find("app_write_log: Cannot write", second + 1), std::string::npos);
}

TEST_F(LoggerTest, AppWriteLogDropsOneTrailingLineFeed) {
    fs::create_directories(folder / "logs");
    msg::app_write_log("x\n\n");
    msg::app_write_log("");
    msg::app_write_log("y", "-signal-info");
    // "x\n\n" keeps one of its line feeds: an empty line follows "x".
    EXPECT_EQ(texts(read_lines(main_log())), (std::vector<std::string>{"x", "<short:>", ""}));
    EXPECT_EQ(texts(read_lines(signal_log())), std::vector<std::string>{"y"});
}

}  // namespace
