// kavrin_upgrade as a user meets it, run as a program in a pseudo-terminal:
// a display that is set but cannot be reached, "q" typed while the window
// waits for the unit, and the window closed while it waits. The terminal's
// settings must be the same before and after, and every run leaves its
// console in the run log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The program on the slave side of a pseudo-terminal (its controlling
// terminal, standard input, output and error); the test reads its output
// and types on the master side.
class PtyProgram {
public:
    PtyProgram(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave_name = ptsname(master_);
        slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        tcgetattr(slave_, &before_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int tty = ::open(slave_name.c_str(), O_RDWR);
            ioctl(tty, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
            for (const auto& [name, value] : env) {
                if (value) {
                    setenv(name.c_str(), value->c_str(), 1);
                } else {
                    unsetenv(name.c_str());
                }
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~PtyProgram() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0; }
    const std::string& output() const { return output_; }
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads output until `done` or the time limit; false on the limit.
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end) return false;
            drain(50);
        }
        return true;
    }
    bool raw_mode() const {
        termios now{};
        tcgetattr(slave_, &now);
        return !(now.c_lflag & ICANON);
    }
    bool terminal_as_before() const {
        termios now{};
        tcgetattr(slave_, &now);
        return same_mode(before_, now);
    }
    // The exit status, or -1 when it ended by a signal (-2: still running).
    int wait_exit(std::chrono::seconds limit = 120s) {
        wait_until([this] { return ended(); }, limit);
        drain(0);
        if (!status_) return -2;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    std::string describe_end() const {
        if (!status_) return "still running";
        if (WIFSIGNALED(*status_)) return "signal " + std::to_string(WTERMSIG(*status_));
        return "status " + std::to_string(WEXITSTATUS(*status_));
    }

private:
    bool ended() {
        if (status_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    void drain(int wait_ms) {
        pollfd request{master_, POLLIN, 0};
        if (::poll(&request, 1, wait_ms) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) output_.append(buffer, static_cast<size_t>(n));
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    termios before_{};
    std::optional<int> status_;
    std::string output_;
};

// A display number with no X server behind it.
int free_display() {
    for (int n = 99; n < 200; ++n) {
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return n;
    }
    return 199;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a window manager does when the user clicks the close button: sends
// WM_DELETE_WINDOW to every top-level window whose title holds `title`.
// False when there is no such window (yet).
bool close_window(const std::string& display, const std::string& title) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return a;
    };
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t delete_window = atom("WM_DELETE_WINDOW");
    bool sent = false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* name = xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
            if (!name) continue;
            const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                   static_cast<size_t>(xcb_get_property_value_length(name)));
            free(name);
            if (text.find(title) == std::string::npos) continue;
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = children[i];
            event.type = protocols;
            event.data.data32[0] = delete_window;
            event.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
            sent = true;
        }
        free(tree);
    }
    xcb_flush(c);
    xcb_disconnect(c);
    return sent;
}

class WindowProgram : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("window_program_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "run");
        // The session's own folder (one window per session is looked for there).
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { fs::remove_all(home); }

    // The environment of a user with `home`, on the given display settings.
    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> display,
                                                                  std::optional<std::string> platform) const {
        return {{"HOME", home.string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"DISPLAY", display},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", platform},
                {"TERM", "xterm"}};
    }
    std::string run_log() const {
        std::string all;
        const fs::path folder = home / "data" / "kavrin" / "logs";
        if (!fs::exists(folder)) return all;
        for (const auto& entry : fs::directory_iterator(folder)) all += read_file(entry.path());
        return all;
    }
    // The worker waits for the bridge and polls the console's keys.
    bool waits_for_the_unit(PtyProgram& program) {
        return program.wait_until([&] {
            return program.output().find("Setting up USB device...") != std::string::npos && program.raw_mode();
        });
    }

    fs::path home;
    const std::string program_path = KAVRIN_UPGRADE_PROGRAM;
};

TEST_F(WindowProgram, DisplaySetButUnreachableSaysSoAndExitsWithOne) {
    const std::string display = ":" + std::to_string(free_display());
    PtyProgram program({program_path}, environment(display, std::nullopt));
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(), 1) << program.describe_end() << "\n" << program.output();
    const std::string message = "kavrin_upgrade: cannot open the display " + display + "; no window can be shown.";
    EXPECT_NE(program.output().find(message), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("Reinstalling the application"), std::string::npos) << program.output();
    EXPECT_TRUE(program.terminal_as_before());
    // The run log keeps the console, and the toolkit's own words for support.
    const std::string log = run_log();
    EXPECT_NE(log.find("==== kavrin_upgrade started "), std::string::npos);
    EXPECT_NE(log.find(message), std::string::npos) << log;
}

TEST_F(WindowProgram, QTypedWhileWaitingEndsThroughTheWindowWithOne) {
    PtyProgram program({program_path}, environment(std::nullopt, "offscreen"));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waits_for_the_unit(program)) << program.output();
    program.type("q");
    EXPECT_EQ(program.wait_exit(), 1) << program.describe_end() << "\n" << program.output();
    // Ended on the window's thread: no complaints about timers or objects
    // of another thread.
    for (const char* complaint : {"thread", "QObject", "QBasicTimer", "Timers"})
        EXPECT_EQ(program.output().find(complaint), std::string::npos) << complaint << "\n" << program.output();
    EXPECT_TRUE(program.terminal_as_before()) << "the terminal is left in raw mode";
    EXPECT_NE(run_log().find("Setting up USB device..."), std::string::npos);
}

// The window closed by the user while the worker waits for the unit (and so
// keeps the terminal in raw mode): the process ends at once with status 0,
// and the shell gets its terminal back as it was.
TEST_F(WindowProgram, WindowClosedWhileWaitingPutsTheTerminalBack) {
    const char* xvfb = KAVRIN_XVFB;
    if (!*xvfb) GTEST_SKIP() << "Xvfb is not installed";
    const std::string display = ":" + std::to_string(free_display());
    const pid_t server = fork();
    if (server == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(xvfb, xvfb, display.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24", nullptr);
        _exit(127);
    }
    ASSERT_GT(server, 0);
    struct ServerGuard {
        pid_t pid;
        ~ServerGuard() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } guard{server};
    const auto limit = Clock::now() + 120s;
    while (!fs::exists("/tmp/.X11-unix/X" + display.substr(1)) && Clock::now() < limit) std::this_thread::sleep_for(50ms);

    PtyProgram program({program_path}, environment(display, std::nullopt));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(waits_for_the_unit(program)) << program.output();
    ASSERT_TRUE(program.wait_until([&] { return close_window(display, "firmware upgrade"); }))
        << "no window titled \"... firmware upgrade ...\"";
    EXPECT_EQ(program.wait_exit(), 0) << program.describe_end() << "\n" << program.output();
    EXPECT_TRUE(program.terminal_as_before()) << "the terminal is left in raw mode";
}

}  // namespace
