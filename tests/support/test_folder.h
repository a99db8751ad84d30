#pragma once
// A folder of the running test's own for the files it writes. The suite runs
// every test as a process of its own, several at once and the same test in
// several worlds, so a fixed name under the temporary folder would be shared
// between copies and one copy would remove what another is reading. The name
// holds the test's name, the process id and a count within the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kavrin::testing {

class TestFolder {
public:
    TestFolder() : path_(unique_path()) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ignored;  // a file still open on Windows stays behind, nothing worse
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // The path of a file in the folder, as the programs under test take it.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    static std::filesystem::path unique_path() {
        static std::atomic<int> count{0};
        std::string name = "kavrin";
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name += std::string("-") + info->test_suite_name() + "." + info->name();
        }
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
        }
#ifdef _WIN32
        const int pid = _getpid();
#else
        const int pid = static_cast<int>(::getpid());
#endif
        name += "-" + std::to_string(pid) + "-" + std::to_string(count++);
        return std::filesystem::path(::testing::TempDir()) / name;
    }

    std::filesystem::path path_;
};

}  // namespace kavrin::testing
