#include "bootloader/run_record.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/console.h"

namespace commands {

namespace {

std::mutex record_mutex;

#ifdef _WIN32
// Binary, so that lines end in LF as on the other systems; not inherited.
constexpr int kRecordOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_BINARY | O_NOINHERIT;
int flush_to_disk(int fd) { return ::_commit(fd); }
#else
constexpr int kRecordOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
int flush_to_disk(int fd) { return ::fsync(fd); }
#endif

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string record_line(const UnitRun& run, const ImageFacts& image) {
    nlohmann::ordered_json j;
    j["time"] = run.finished_at;
    j["device"] = run.device.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.device);
    j["model"] = or_null(run.model);
    j["revision"] = or_null(run.revision);
    j["bootloader_version"] = or_null(run.bootloader_version);
    j["image_version"] = or_null(image.version);
    j["image_revision_id"] = or_null(image.revision);
    j["result"] = run.success ? "success" : run.interrupted ? "interrupted" : "failure";
    j["failure_stage"] = run.success ? nlohmann::ordered_json(nullptr)
                                     : nlohmann::ordered_json(run_events::phase_name(run.stage));
    j["seconds"] = static_cast<double>(static_cast<long long>(run.seconds * 100 + 0.5)) / 100;
    // Bytes a unit or a path might hold that are not UTF-8 are replaced.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool append_record(const std::string& path, const std::string& line) {
    const std::string whole = line + "\n";
    std::lock_guard lock(record_mutex);
    const int fd = ::open(path.c_str(), kRecordOpenFlags, 0644);
    if (fd < 0) {
        kavrin::line("record: Error! Cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    // Where the file ended before this line: a failed write is cut back to
    // it, so the lines already there stay whole and nothing half is left.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    size_t done = 0;
    bool ok = true;
    while (done < whole.size()) {
        const ssize_t n = ::write(fd, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && flush_to_disk(fd) != 0) ok = false;
    if (!ok) {
        const int error = errno;
        if (before >= 0 && done > 0) (void)!::ftruncate(fd, before);
        kavrin::line("record: Error! Cannot write " + path + ": " + std::strerror(error));
    }
    ::close(fd);
    return ok;
}

}  // namespace commands
