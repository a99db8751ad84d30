// File replacement and command runs for the image tools, on Windows: names
// and command lines are UTF-8, passed to the wide functions.
#include <windows.h>

#include <string>

#include "bootloader/image/intelhex.h"
#include "util/win32.h"
#include "util/console.h"

namespace intelhex {

namespace {

std::string system_error(const std::string& what, DWORD code) { return what + ": " + kavrin::error_text(code); }

// One argument quoted for CommandLineToArgvW and the C run-time's parser:
// backslashes are literal except before a double quote.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_;
};

}  // namespace

void write_file_atomically(const std::string& path, std::string_view text) {
    // The temporary file sits beside the target so that the move stays on
    // one volume; CREATE_NEW never reuses somebody else's file.
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        temporary = path + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(attempt);
        file = CreateFileW(kavrin::widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) throw HexError(system_error("Could not write " + path, error));
    bool written = true;
    while (written && !text.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
        written = WriteFile(file, text.data(), chunk, &n, nullptr) != 0 && n > 0;
        if (written) text.remove_prefix(n);
    }
    if (written) written = FlushFileBuffers(file) != 0;
    error = GetLastError();
    const bool closed = CloseHandle(file) != 0;
    if (!written || !closed) {
        if (written) error = GetLastError();
        DeleteFileW(kavrin::widen(temporary).c_str());
        throw HexError(system_error("Could not write " + path, error));
    }
    if (!MoveFileExW(kavrin::widen(temporary).c_str(), kavrin::widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
        DeleteFileW(kavrin::widen(temporary).c_str());
        throw HexError(system_error("Could not write " + path, error));
    }
}

std::string run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw HexError("No command to run");
    const std::string shown = argv.front();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) throw HexError(system_error("Could not run " + shown, GetLastError()));
    Handle read_end(read_raw);
    Handle write_end(write_raw);
    // Only the child's end is inherited.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

    std::string command_line;
    for (const auto& a : argv) command_line += (command_line.empty() ? "" : " ") + quoted(a);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring wide_command_line = kavrin::widen(command_line);
    if (!CreateProcessW(nullptr, wide_command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        throw HexError(system_error("Could not run " + shown, GetLastError()));
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    write_end.reset();  // the child holds the only writer now: its end gives end of file

    std::string output;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) output.append(buffer, n);

    WaitForSingleObject(process_handle.get(), INFINITE);
    DWORD status = 0;
    if (!GetExitCodeProcess(process_handle.get(), &status)) {
        throw HexError(system_error("Could not run " + shown, GetLastError()));
    }
    if (status != 0) {
        throw HexError(kavrin::format("%s failed with exit status %lu", shown.c_str(), static_cast<unsigned long>(status)));
    }
    return output;
}

}  // namespace intelhex
