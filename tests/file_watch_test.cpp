// The platform's file watch (inotify, ReadDirectoryChangesW) and the
// polling one, on real files: the system reports on its own time, so each
// case waits for the report up to a generous bound of real time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bootloader/devtools/file_watch.h"

namespace fs = std::filesystem;

namespace {

// Asks the watch until it reports a change, for at most `bound` of real time.
bool reports_within(devtools::FileWatch& watch, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    do {
        if (watch.changed()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& file)> act;
    bool reported;
};

class FileWatchTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("file_watch_test_" + std::string(GetParam() ? "platform" : "polling") + "_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        file = folder / "app.hex";
        write(file, "first\n");
    }
    void TearDown() override { fs::remove_all(folder); }
    std::unique_ptr<devtools::FileWatch> make() {
        return GetParam() ? devtools::make_platform_watch(file.string()) : devtools::make_polling_watch(file.string());
    }
    fs::path folder, file;
};

TEST_P(FileWatchTest, ReportsWhatHappensToTheFileAndNothingElse) {
    const Case cases[] = {
        {"rewritten longer", [](const fs::path&, const fs::path& f) { write(f, "second, longer\n"); }, true},
        {"replaced by a rename",
         [](const fs::path& d, const fs::path& f) {
             write(d / "app.hex.tmp", "third text\n");
             fs::rename(d / "app.hex.tmp", f);
         },
         true},
        {"removed", [](const fs::path&, const fs::path& f) { fs::remove(f); }, true},
        {"made again", [](const fs::path&, const fs::path& f) { write(f, "again\n"); }, true},
        {"another file of the folder written", [](const fs::path& d, const fs::path&) { write(d / "other.txt", "x"); },
         false},
    };
    auto watch = make();
    if (!watch) GTEST_SKIP() << "no platform watch on this system";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act(folder, file);
        // A polling watch sees a time it has not seen: move it on.
        if (c.reported && fs::exists(file))
            fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
        if (c.reported) {
            EXPECT_TRUE(reports_within(*watch, std::chrono::seconds(10)));
        } else {
            // Nothing to wait for: a report would come as soon as any other.
            EXPECT_FALSE(reports_within(*watch, std::chrono::milliseconds(300)));
        }
        // Whatever came late for this case is not the next one's.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (watch->changed()) {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileWatchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "platform" : "polling"; });

}  // namespace
