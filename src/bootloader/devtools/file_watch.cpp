/*
 * Chooses how a file is watched and supplies the fallback, which compares stamps. make_file_watch
 * tries a factory set beforehand, then the platform's notification, then polling. The polling
 * watch keeps the last stamp it saw, so a difference is reported once.
 */
#include "bootloader/devtools/file_watch.h"

#include <filesystem>
#include <optional>

#include "util/utf8_path.h"

namespace devtools {

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
    std::error_code ec;
    FileStamp stamp;
    stamp.modified = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    stamp.size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    return stamp;
}

namespace {

namespace fs = std::filesystem;

class PollingWatch final : public FileWatch {
public:
    explicit PollingWatch(const std::string& path) : file_(kavrin::utf8_path(path)), seen_(file_stamp(file_)) {}

    bool changed() override {
        auto now = file_stamp(file_);
        // Empty optionals compare too: a file that vanishes or appears counts as changed, one
        // still missing does not.
        if (now == seen_) return false;
        seen_ = now;
        return true;
    }
    const char* kind() const override { return "polling"; }

private:
    fs::path file_;
    std::optional<FileStamp> seen_;
};

FileWatchFactory& factory() {
    static FileWatchFactory f;
    return f;
}

}  // namespace

std::unique_ptr<FileWatch> make_polling_watch(const std::string& path) { return std::make_unique<PollingWatch>(path); }

std::unique_ptr<FileWatch> make_file_watch(const std::string& path) {
    // A factory's result is returned as it is, even nullptr; no fallback follows.
    if (factory()) return factory()(path);
    if (auto watch = make_platform_watch(path)) return watch;
    return make_polling_watch(path);
}

void set_file_watch_factory(FileWatchFactory f) { factory() = std::move(f); }

}  // namespace devtools
