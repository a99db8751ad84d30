// The program's files: batch marker, resource folder and icon, and the
// debug files that must not follow a link planted in a shared folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "upgrade/resources.h"
#include "upgrade/run_log.h"
#include "upgrade/start_gui.h"
#include "util/console.h"

using namespace kavrin_upgrade;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kavrin-gui-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

}  // namespace

TEST(Resources, BatchMarkerIsAnyEntryOfThatName) {
    TempDir dir;
    EXPECT_FALSE(batch_marker_present(dir.path));
    fs::create_directory(dir.path / "batch_mode.txt");  // a folder counts too
    EXPECT_TRUE(batch_marker_present(dir.path));
    fs::remove(dir.path / "batch_mode.txt");
    write(dir.path / "batch_mode.txt", "");
    EXPECT_TRUE(batch_marker_present(dir.path));
}

TEST(Resources, ResourceFolderOfTheInstalledProgram) {
    TempDir dir;
    fs::create_directories(dir.path / "bin");
    fs::create_directories(dir.path / "share" / "kavrin");
    const fs::path exe = dir.path / "bin" / "kavrin_upgrade";
    EXPECT_FALSE(resource_folder(exe));
    EXPECT_EQ(icon_path(resource_folder(exe)), fs::path("kavrin.ico"));

    write(dir.path / "share" / "kavrin" / "kavrin.ico", "x");
    EXPECT_EQ(resource_folder(exe), fs::canonical(dir.path / "share" / "kavrin"));
    EXPECT_EQ(icon_path(resource_folder(exe)), fs::canonical(dir.path / "share" / "kavrin") / "kavrin.ico");

    write(dir.path / "bin" / "kavrin.ico", "x");  // beside the executable wins
    EXPECT_EQ(resource_folder(exe), fs::canonical(dir.path / "bin"));
}

TEST(Resources, MissingOrBrokenIconNeverStopsTheWindow) {
    TempDir dir;
    write(dir.path / "kavrin.ico", "not an icon");
    for (const fs::path& icon : {dir.path / "missing.ico", dir.path / "kavrin.ico"}) {
        kavrin::ConsoleCapture console;
        EXPECT_FALSE(set_window_icon(icon));
        EXPECT_TRUE(console.contains("kavrin.ico") || console.contains("missing.ico"));
        auto root = make_root_window(5047, 74);
        root->show();
        EXPECT_TRUE(root->isVisible());
    }
    EXPECT_TRUE(set_window_icon(fs::path(KAVRIN_SOURCE_DIR) / "src" / "upgrade" / "kavrin.ico"));
}

TEST(Resources, DebugFileIsOpenedOnlyAsARegularFileOfItsOwn) {
    TempDir dir;
    const fs::path debug = dir.path / "debug.txt";

    // Created fresh, private to the user.
    int fd = open_debug_file(debug);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(fd);

    // An old file is emptied.
    write(debug, "old run");
    fd = open_debug_file(debug);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read(debug), "");

    // A link planted under the name is not followed; its target is untouched.
    const fs::path victim = dir.path / "victim.txt";
    write(victim, "precious");
    fs::remove(debug);
    fs::create_symlink(victim, debug);
    EXPECT_EQ(open_debug_file(debug), -1);
    EXPECT_EQ(read(victim), "precious");

    // A FIFO is refused at once instead of hanging the start.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(open_debug_file(fifo), -1);
}

// Runs in a child process, because it moves the standard streams.
TEST(Resources, RedirectConsoleMovesBothOrOnlyWhatOpened) {
    TempDir dir;
    const fs::path out = dir.path / "debug.txt", err = dir.path / "debug_err.txt";
    const fs::path bad = dir.path / "no-such-folder" / "x.txt";
    struct Case {
        fs::path out, err;
        int moved;
    } cases[] = {{out, err, 2}, {out, bad, 1}, {bad, err, 0}};
    for (const auto& c : cases) {
        fs::remove(out);
        fs::remove(err);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int moved = redirect_console(c.out, c.err);
            std::fputs("to stdout", stdout);
            std::fputs("to stderr", stderr);
            std::fflush(nullptr);
            ::_exit(moved);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.moved);
        EXPECT_EQ(fs::exists(out) ? read(out) : "", c.moved >= 1 ? "to stdout" : "");
        EXPECT_EQ(fs::exists(err) ? read(err) : "", c.moved == 2 ? "to stderr" : "");
    }
}

// The run log's folder follows the platform's convention for a user's data.
TEST(RunLog, FolderByTheEnvironment) {
    struct Case {
        const char* xdg_data_home;  // nullptr: not set
        const char* home;
        std::optional<std::string> folder;
    } cases[] = {
        {"/data/u", "/home/u", "/data/u/kavrin/logs"},
        {nullptr, "/home/u", "/home/u/.local/share/kavrin/logs"},
        {"", "/home/u", "/home/u/.local/share/kavrin/logs"},
        {"relative/data", "/home/u", "/home/u/.local/share/kavrin/logs"},  // only an absolute path counts
        {nullptr, nullptr, std::nullopt},
    };
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_data_home ? c.xdg_data_home : "(unset)");
        c.xdg_data_home ? setenv("XDG_DATA_HOME", c.xdg_data_home, 1) : unsetenv("XDG_DATA_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        const auto folder = kavrin_upgrade::run_log_folder();
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder);
    }
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", saved_home.c_str(), 1);
    const std::string name = kavrin_upgrade::run_log_file("/x").filename().string();
    EXPECT_EQ(name.rfind("kavrin_upgrade-20", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("kavrin_upgrade-2024-03-01.txt").size()) << name;
}

// A run log started in `dir` (as the data folder), taking only what a test
// writes to it afterwards.
std::optional<std::filesystem::path> run_log_in(const TempDir& dir) {
    const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    auto path = kavrin_upgrade::start_run_log();
    saved.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", saved.c_str(), 1);
    kavrin::set_console_copy(nullptr);
    return path;
}

// The unit's lines end in CR LF; the log's lines end as the system's, also
// when the CR and the LF arrive in two writes. A lone CR stays.
TEST(RunLog, UnitLineEndsBecomeTheSystemsOwn) {
    TempDir dir;
    const auto path = run_log_in(dir);
    ASSERT_TRUE(path);
    kavrin_upgrade::write_run_log("echo one\r\necho two\r");
    kavrin_upgrade::write_run_log("\nbar 10%\rbar 20%\r");
    kavrin_upgrade::write_run_log("done\n");
    const std::string log = read(*path);
    EXPECT_NE(log.find("\necho one\necho two\nbar 10%\rbar 20%\rdone\n"), std::string::npos) << log;
}

// Whole lines only, one writer at a time: a toolkit message that comes
// while the console's line is begun goes before that line, never into it.
TEST(RunLog, AnotherWritersLineNeverLandsInTheMiddleOfOne) {
    TempDir dir;
    const auto path = run_log_in(dir);
    ASSERT_TRUE(path);
    kavrin_upgrade::write_run_log("cmd_write_flash: 0x001200 0x0400 ");
    kavrin_upgrade::write_run_log_line("qt.qpa.xcb: a toolkit message");
    kavrin_upgrade::write_run_log("OK\nnext ");
    kavrin_upgrade::write_run_log("line\n");
    const std::string log = read(*path);
    EXPECT_NE(log.find("\nqt.qpa.xcb: a toolkit message\ncmd_write_flash: 0x001200 0x0400 OK\nnext line\n"),
              std::string::npos)
        << log;
}
