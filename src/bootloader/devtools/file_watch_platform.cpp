// The platform's file notification where it is not Windows: inotify on
// Linux, none elsewhere (the caller polls).
#include "bootloader/devtools/file_watch.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/utf8_path.h"
#endif

namespace devtools {

#ifdef __linux__

namespace {

// Watches the file's folder, not the file: editors and linkers replace the
// file by renaming a new one over it, which a watch on the old file would
// not see.
class InotifyWatch final : public FileWatch {
public:
    InotifyWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    ~InotifyWatch() override { ::close(fd_); }
    InotifyWatch(const InotifyWatch&) = delete;
    InotifyWatch& operator=(const InotifyWatch&) = delete;

    bool changed() override {
        bool hit = false;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                // EAGAIN: nothing more. An overflowed queue lost events: say
                // changed, the caller looks at the content anyway.
                if (got < 0 && errno == EINTR) continue;
                return hit;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name_ == event->name)) hit = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    const char* kind() const override { return "inotify"; }

private:
    int fd_;
    std::string name_;
};

}  // namespace

std::unique_ptr<FileWatch> make_platform_watch(const std::string& path) {
    const std::filesystem::path file = kavrin::utf8_path(path);
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    constexpr uint32_t EVENTS =
        IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
    if (::inotify_add_watch(fd, folder.c_str(), EVENTS) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<InotifyWatch>(fd, file.filename().string());
}

#else

std::unique_ptr<FileWatch> make_platform_watch(const std::string&) { return nullptr; }

#endif

}  // namespace devtools
