#include "bootloader/run/run_record.h"

#ifdef _WIN32
#include "util/win32.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/console.h"
#include "util/wall_time.h"

namespace commands {

namespace {

// Workers of one process take turns; other processes are kept out by a lock
// on the file itself, held from the look at its end to the last byte written
// (or cut back).
std::mutex record_mutex;

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string record_line(const UnitRun& run, const ImageFacts& image, const std::string& station) {
    nlohmann::ordered_json j;
    j["time"] = run.finished_at;
    j["device"] = run.device.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.device);
    j["model"] = or_null(run.model);
    j["revision"] = or_null(run.revision);
    j["bootloader_version"] = or_null(run.bootloader_version);
    j["image_version"] = or_null(image.version);
    j["image_revision_id"] = or_null(image.revision);
    j["result"] = result_name(run);
    j["started"] = or_null(run.started);
    j["failure_stage"] = run.success ? nlohmann::ordered_json(nullptr)
                                     : nlohmann::ordered_json(run_events::phase_name(run.stage));
    j["seconds"] = static_cast<double>(static_cast<long long>(run.seconds * 100 + 0.5)) / 100;
    j["run"] = or_null(run.run_kind);
    j["blocks_written"] = run.blocks_written;
    // Added fields: after the ones above, never between them.
    j["exit_status"] = exit_status(run);
    j["error"] = or_null(run.error);
    j["failure_cause"] = or_null(failure_cause(run));
    const std::string host = station.empty() ? kavrin::host_name() : station;
    j["station"] = host.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(host);
    j["image_source"] = image.embedded ? "embedded" : "file";
    j["image_file"] = or_null(image.file);
    j["image_sha256"] = or_null(image.sha256);
    const auto& held = run.held_before;
    const bool application = held && held->application;
    j["previous_application"] = held ? nlohmann::ordered_json(held->application) : nlohmann::ordered_json(nullptr);
    j["previous_image_model"] = application ? nlohmann::ordered_json(held->model) : nlohmann::ordered_json(nullptr);
    j["previous_image_revision"] =
        application ? nlohmann::ordered_json(held->revision) : nlohmann::ordered_json(nullptr);
    j["previous_image_version"] =
        application ? nlohmann::ordered_json(held->version) : nlohmann::ordered_json(nullptr);
    j["bridge_serial"] =
        run.bridge_serial.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.bridge_serial);
    j["erased"] = run.erased;
    j["started_at"] = run.started_local.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(run.started_local);
    j["finished_at"] = run.finished_local.empty() ? nlohmann::ordered_json(nullptr)
                                                  : nlohmann::ordered_json(run.finished_local);
    // Bytes a unit or a path might hold that are not UTF-8 are replaced.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

#ifdef _WIN32

namespace {

// The record file opened for appending: every write of this handle goes to
// the file's end at the moment of writing (FILE_APPEND_DATA without
// FILE_WRITE_DATA), so appends of two processes never overwrite each other,
// as the C run-time's seek followed by a write could. The handle may also
// read (the last byte); a failed write is cut back through a second handle.
// The appenders of all processes take turns on a lock of one byte far past
// any record's end, which keeps the file's own bytes free for every handle.
constexpr DWORD TURN_LOCK_HIGH = 0x7FFFFFFF;

class RecordFile {
public:
    bool open(const std::string& path, std::string& error) {
        handle_ = CreateFileW(kavrin::widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            error = kavrin::last_error_text();
            return false;
        }
        path_ = path;
        return true;
    }
    ~RecordFile() {
        if (locked_) {
            OVERLAPPED at{};
            at.OffsetHigh = TURN_LOCK_HIGH;
            UnlockFileEx(handle_, 0, 1, 0, &at);
        }
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    // Other processes' appenders wait here for their turn.
    bool lock(std::string& error) {
        OVERLAPPED at{};
        at.OffsetHigh = TURN_LOCK_HIGH;
        locked_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
        if (!locked_) error = kavrin::last_error_text();
        return locked_;
    }
    bool size(long long& out, std::string& error) {
        LARGE_INTEGER n{};
        if (!GetFileSizeEx(handle_, &n)) {
            error = kavrin::last_error_text();
            return false;
        }
        out = n.QuadPart;
        return true;
    }
    bool last_byte(long long size, char& byte, std::string& error) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((size - 1) & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
        DWORD n = 0;
        if (!ReadFile(handle_, &byte, 1, &n, &at) || n != 1) {
            error = kavrin::last_error_text();
            return false;
        }
        return true;
    }
    // One WriteFile for the whole text.
    bool append(const std::string& text, size_t& done, std::string& error) {
        DWORD n = 0;
        const bool ok = WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) != 0;
        done = n;
        if (!ok || n != text.size()) {
            error = ok ? "short write" : kavrin::last_error_text();
            return false;
        }
        if (!FlushFileBuffers(handle_)) {
            error = kavrin::last_error_text();
            return false;
        }
        return true;
    }
    // Cuts a failed append back to where the file ended before it; the lock
    // is held, so the bytes past `size` are this process's own.
    void cut_back(long long size) {
        HANDLE writer = CreateFileW(kavrin::widen(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE) return;
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = size;
        SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end);
        CloseHandle(writer);
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::string path_;
    bool locked_ = false;
};

}  // namespace

#else

namespace {

std::string error_text(int code) { return std::strerror(code); }

class RecordFile {
public:
    bool open(const std::string& path, std::string& error) {
        fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error = error_text(errno);
            return false;
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            error = "not a regular file";
            return false;
        }
        return true;
    }
    ~RecordFile() {
        if (fd_ >= 0) ::close(fd_);  // also lets go of the lock
    }
    // Every appender locks the file; other processes wait here.
    bool lock(std::string& error) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error = error_text(errno);
            return false;
        }
        return true;
    }
    bool size(long long& out, std::string& error) {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            error = error_text(errno);
            return false;
        }
        out = info.st_size;
        return true;
    }
    bool last_byte(long long size, char& byte, std::string& error) {
        if (::pread(fd_, &byte, 1, static_cast<off_t>(size - 1)) != 1) {
            error = error_text(errno);
            return false;
        }
        return true;
    }
    bool append(const std::string& text, size_t& done, std::string& error) {
        done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? error_text(errno) : "short write";
                return false;
            }
            done += static_cast<size_t>(n);
        }
        if (::fsync(fd_) != 0) {
            error = error_text(errno);
            return false;
        }
        return true;
    }
    // Cuts a failed append back to where the file ended before it; the lock
    // is held, so the bytes past `size` are this process's own.
    void cut_back(long long size) { (void)!::ftruncate(fd_, static_cast<off_t>(size)); }

private:
    int fd_ = -1;
};

}  // namespace

#endif

bool record_writable(const std::string& path, std::string* error) {
    std::lock_guard lock(record_mutex);
    RecordFile file;
    std::string why;
    if (file.open(path, why)) return true;
    if (error) *error = why;
    return false;
}

bool append_record(const std::string& path, const std::string& line, std::string* error) {
    std::lock_guard lock(record_mutex);
    std::string why;
    auto failed = [&](const char* what) {
        kavrin::line(std::string("record: Error! Cannot ") + what + " " + path + ": " + why);
        if (error) *error = why;
        return false;
    };
    RecordFile file;
    if (!file.open(path, why)) return failed("open");
    long long before = 0;
    if (!file.lock(why) || !file.size(before, why)) return failed("write");
    // A file whose last line has no line end (written by hand, or cut by
    // some other program) gets one first, so the new line stays a line.
    std::string whole = line + "\n";
    if (before > 0) {
        char last = '\n';
        if (!file.last_byte(before, last, why)) return failed("read");
        if (last != '\n') whole.insert(whole.begin(), '\n');
    }
    size_t done = 0;
    if (!file.append(whole, done, why)) {
        // The lines already there stay whole and nothing half is left.
        if (done > 0) file.cut_back(before);
        return failed("write");
    }
    return true;
}

}  // namespace commands
