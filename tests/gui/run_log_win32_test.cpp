// The run log on Windows, without a display: a user folder beyond ASCII
// (Latin, Cyrillic, CJK) and the system's own line ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "upgrade/run_log.h"
#include "util/console.h"

namespace fs = std::filesystem;

namespace {

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(RunLogWindows, FolderBeyondAsciiAndCrLfLineEnds) {
    std::vector<fs::path> previous;
    for (const std::string name : {"prüfung", "тест", "测试"}) {
        SCOPED_TRACE(name);
        const fs::path folder = fs::path(::testing::TempDir()) /
                                utf8_path(name + "-" + std::to_string(::_getpid()) + "-run-log");
        fs::remove_all(folder);
        fs::create_directories(folder);
        ASSERT_EQ(::_wputenv_s(L"LOCALAPPDATA", folder.c_str()), 0);
        kavrin::ConsoleCapture console;
        const auto path = kavrin_upgrade::start_run_log();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->parent_path(), folder / "Kavrin" / "logs");
        // The console says the path in UTF-8.
        EXPECT_TRUE(console.contains("Run log: " + std::string(reinterpret_cast<const char*>(folder.u8string().c_str()))));
        kavrin::set_console_copy(nullptr);
        kavrin_upgrade::write_run_log("echo\r\n");
        kavrin_upgrade::write_run_log("done\n");
        std::ifstream file(*path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_NE(text.str().find("\r\necho\r\ndone\r\n"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find("\r\r"), std::string::npos);
        file.close();
        previous.push_back(folder);
    }
    // The log stays open until the next one is started: the earlier folders
    // can go now, the last one (in this process's own name) goes when it can.
    for (const auto& folder : previous) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

}  // namespace
