#include "upgrade/resources.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <system_error>

#include "util/console.h"

namespace kavrin_upgrade {

namespace fs = std::filesystem;

std::optional<fs::path> resource_folder(const fs::path& executable) {
    std::error_code ec;
    const fs::path bin = executable.parent_path();
    for (const fs::path& folder : {bin, bin / ".." / "share" / "kavrin"}) {
        if (fs::is_regular_file(folder / ICON_FILE, ec)) return fs::weakly_canonical(folder, ec);
    }
    return std::nullopt;
}

fs::path icon_path(const std::optional<fs::path>& resources) {
    return resources ? *resources / ICON_FILE : fs::path(ICON_FILE);
}

bool batch_marker_present(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / BATCH_MARKER, ec);
}

bool batch_mode_asked() {
    if (!batch_marker_present()) return false;
    std::error_code ec;
    const auto folder = fs::current_path(ec).u8string();  // UTF-8 on every system
    kavrin::line("Batch mode is on: " + std::string(BATCH_MARKER) + " is in the working folder " +
                 std::string(folder.begin(), folder.end()) + ".");
    return true;
}

#ifdef _WIN32
// The debug files belong to the macOS package; a Windows program keeps its
// console.
int open_debug_file(const fs::path&) { return -1; }
int redirect_console(const fs::path&, const fs::path&) { return 0; }
#else
int open_debug_file(const fs::path& path) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the start.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int redirect_console(const fs::path& out_path, const fs::path& err_path) {
    const int out_fd = open_debug_file(out_path);
    if (out_fd < 0) return 0;
    std::fflush(stdout);
    const bool out_moved = ::dup2(out_fd, STDOUT_FILENO) >= 0;
    ::close(out_fd);
    if (!out_moved) return 0;
    const int err_fd = open_debug_file(err_path);
    if (err_fd < 0) return 1;
    std::fflush(stderr);
    const bool err_moved = ::dup2(err_fd, STDERR_FILENO) >= 0;
    ::close(err_fd);
    return err_moved ? 2 : 1;
}
#endif

}  // namespace kavrin_upgrade
