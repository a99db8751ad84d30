#include "bootloader/devtools/file_watch.h"

#include <filesystem>
#include <optional>

#include "util/utf8_path.h"

namespace devtools {

namespace {

namespace fs = std::filesystem;

struct FileState {
    fs::file_time_type modified;
    uintmax_t size = 0;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState> file_state(const fs::path& file) {
    std::error_code ec;
    FileState state;
    state.modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    state.size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return state;
}

class PollingWatch final : public FileWatch {
public:
    explicit PollingWatch(const std::string& path) : file_(kavrin::utf8_path(path)), seen_(file_state(file_)) {}

    bool changed() override {
        auto now = file_state(file_);
        if (now == seen_) return false;
        seen_ = now;
        return true;
    }
    const char* kind() const override { return "polling"; }

private:
    fs::path file_;
    std::optional<FileState> seen_;
};

FileWatchFactory& factory() {
    static FileWatchFactory f;
    return f;
}

}  // namespace

std::unique_ptr<FileWatch> make_polling_watch(const std::string& path) { return std::make_unique<PollingWatch>(path); }

std::unique_ptr<FileWatch> make_file_watch(const std::string& path) {
    if (factory()) return factory()(path);
    if (auto watch = make_platform_watch(path)) return watch;
    return make_polling_watch(path);
}

void set_file_watch_factory(FileWatchFactory f) { factory() = std::move(f); }

}  // namespace devtools
