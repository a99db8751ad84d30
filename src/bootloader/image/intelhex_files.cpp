// File replacement and command runs for the image tools.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootloader/image/intelhex.h"
#include "util/console.h"

// Replaces a file in one step and captures the standard output of a child process for the image
// tools. A replacement goes through a temporary file that is written, synced and closed before the
// rename puts it in place. A command run spawns the child with its output on a pipe, drains the
// pipe, then collects the exit status. Failures from either surface as HexError.
extern char** environ;

namespace intelhex {

namespace {

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// write() may take fewer bytes than asked, so the view shrinks by what was accepted until it is
// empty. On false, errno still holds the cause.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view text) {
    // The temporary file sits beside the target so that the rename stays on
    // one file system; O_EXCL never reuses somebody else's file.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another attempt (".0", then ".1", up to ".99"); other
        // errors would just repeat.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw HexError(system_error("Could not write " + path, errno));
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    // Saved at once because close() may overwrite errno.
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        throw HexError(system_error("Could not write " + path, written ? errno : write_error));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary.c_str());
        throw HexError(system_error("Could not write " + path, rename_error));
    }
}

std::string run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw HexError("No command to run");
    const std::string shown = argv.front();

    int pipe_fds[2];
#if defined(__APPLE__)
    // macOS has no pipe2: the flag is set right after (the tools start no
    // other process meanwhile).
    if (::pipe(pipe_fds) != 0) throw HexError(system_error("Could not run " + shown, errno));
    for (int fd : pipe_fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw HexError(system_error("Could not run " + shown, errno));
#endif

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not inherit close-on-exec, so it survives into the
    // child while both original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // Returns the error number itself instead of setting errno. The name is looked up in PATH.
    const int spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawn_error != 0) {
        ::close(pipe_fds[0]);
        throw HexError(system_error("Could not run " + shown, spawn_error));
    }

    std::string output;
    char buffer[4096];
    // End of file arrives only when no write end is left open, which is why the parent closed its
    // own copy first.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(pipe_fds[0]);

    // Waiting comes after draining: a child blocked on a full pipe would never exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw HexError(system_error("Could not run " + shown, errno));
    }
    if (!WIFEXITED(status)) throw HexError(kavrin::format("%s ended abnormally", shown.c_str()));
    if (WEXITSTATUS(status) != 0)
        throw HexError(kavrin::format("%s failed with exit status %d", shown.c_str(), WEXITSTATUS(status)));
    return output;
}

}  // namespace intelhex
