#include "upgrade/run_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "util/console.h"

namespace kavrin_upgrade {

namespace fs = std::filesystem;

namespace {

std::mutex log_mutex;
std::FILE* log_file = nullptr;
// The console's line begun but not yet ended: the file gets whole lines
// only, so that a toolkit message never lands in the middle of one.
std::string console_partial;
// A CR that ended the last text: dropped when the next text starts with LF.
bool held_cr = false;

// The unit's lines end in CR LF; the log's lines end as the system's do (the
// file is opened in text mode, which turns LF into CR LF on Windows), so a
// CR before an LF is dropped, also across two writes. Without this a
// Windows log showed CR CR LF after each line of the unit's echo.
std::string with_plain_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    if (held_cr && (text.empty() || text.front() != '\n')) out += '\r';
    held_cr = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else if (i + 1 == text.size()) {
            held_cr = true;
        } else if (text[i + 1] != '\n') {
            out += '\r';
        }
    }
    return out;
}

// Called with log_mutex held. Written through at once: the process may end
// with quick_exit.
void write_lines(std::string_view text) {
    if (!log_file || text.empty()) return;
    const std::string plain = with_plain_line_ends(text);
    std::fwrite(plain.data(), 1, plain.size(), log_file);
    std::fflush(log_file);
}

}  // namespace

void write_run_log(std::string_view text) {
    std::lock_guard lock(log_mutex);
    if (!log_file) return;
    console_partial.append(text);
    const size_t last_end = console_partial.rfind('\n');
    if (last_end == std::string::npos) return;
    write_lines(std::string_view(console_partial).substr(0, last_end + 1));
    console_partial.erase(0, last_end + 1);
}

namespace {

std::optional<fs::path> env_path(const char* name) {
#if defined(_WIN32)
    // Wide on Windows: a user's folder may hold any character.
    const wchar_t* value = _wgetenv(std::wstring(name, name + std::strlen(name)).c_str());
    if (!value || !*value) return std::nullopt;
#else
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
#endif
    return fs::path(value);
}

// For the console: UTF-8 on every system.
std::string shown(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return tm;
}

}  // namespace

std::optional<fs::path> run_log_folder() {
#if defined(_WIN32)
    if (auto local = env_path("LOCALAPPDATA")) return *local / "Kavrin" / "logs";
    return std::nullopt;
#elif defined(__APPLE__)
    if (auto home = env_path("HOME")) return *home / "Library" / "Logs" / "Kavrin";
    return std::nullopt;
#else
    // A relative XDG_DATA_HOME is invalid and to be ignored.
    if (auto data = env_path("XDG_DATA_HOME"); data && data->is_absolute()) return *data / "kavrin" / "logs";
    if (auto home = env_path("HOME")) return *home / ".local" / "share" / "kavrin" / "logs";
    return std::nullopt;
#endif
}

fs::path run_log_file(const fs::path& folder) {
    const std::tm tm = local_now();
    return folder / kavrin::format("kavrin_upgrade-%04d-%02d-%02d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<fs::path> start_run_log() {
    const auto folder = run_log_folder();
    if (!folder) {
        kavrin::line("kavrin_upgrade: no folder for the run log (HOME is not set); the run is not logged.");
        return std::nullopt;
    }
    const fs::path path = run_log_file(*folder);
    std::error_code ec;
    fs::create_directories(*folder, ec);
#if defined(_WIN32)
    // The path is wide on Windows (a user folder may hold any character).
    std::FILE* file = _wfopen(path.c_str(), L"a");
#else
    std::FILE* file = std::fopen(path.c_str(), "a");
#endif
    if (!file) {
        kavrin::line("kavrin_upgrade: cannot write the run log " + shown(path) + "; the run is not logged.");
        return std::nullopt;
    }
    {
        std::lock_guard lock(log_mutex);
        if (log_file) std::fclose(log_file);
        log_file = file;
        held_cr = false;
        console_partial.clear();
        const std::tm tm = local_now();
        std::fprintf(log_file, "==== kavrin_upgrade started %04d-%02d-%02d %02d:%02d:%02d ====\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::fflush(log_file);
    }
    kavrin::set_console_copy(write_run_log);
    kavrin::line("Run log: " + shown(path));
    return path;
}

void write_run_log_line(std::string_view text) {
    std::lock_guard lock(log_mutex);
    // Between the console's whole lines: its line begun stays pending.
    write_lines(std::string(text) + "\n");
}

}  // namespace kavrin_upgrade
