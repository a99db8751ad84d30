#pragma once
// A watch on one file: tells, without waiting, whether anything happened to
// it since the last look. The platform's own notification where there is
// one (inotify on Linux, ReadDirectoryChangesW on Windows), polling of its
// time and size otherwise. A watch may report a change that changed nothing
// (a touch, a rewrite with the same bytes): the caller judges the content.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace devtools {

// What polling looks at: the file's time and size.
struct FileStamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
// The file's stamp, or none when it is not there (or cannot be looked at).
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

class FileWatch {
public:
    virtual ~FileWatch() = default;
    // True when the file may have changed (written, replaced, removed,
    // created) since the last call; never blocks.
    virtual bool changed() = 0;
    // "inotify", "ReadDirectoryChangesW" or "polling", for the console.
    virtual const char* kind() const = 0;
};

// Looks at the file's time, size and presence on each call.
std::unique_ptr<FileWatch> make_polling_watch(const std::string& path);

// The platform's notification on the file's folder, or nullptr where there
// is none or it cannot be set up (the caller then polls).
std::unique_ptr<FileWatch> make_platform_watch(const std::string& path);

// The platform's watch, falling back to polling; a test's factory first
// when one is set.
std::unique_ptr<FileWatch> make_file_watch(const std::string& path);

using FileWatchFactory = std::function<std::unique_ptr<FileWatch>(const std::string& path)>;
// nullptr: back to make_file_watch's own choice.
void set_file_watch_factory(FileWatchFactory factory);

}  // namespace devtools
