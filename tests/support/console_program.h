#pragma once
// The console program as a test starts it: beside the test's own binary, run
// through the shell with no standard input, its standard output and standard
// error caught together. POSIX only (popen, /proc).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrin::testing {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

inline std::filesystem::path console_program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kavrin-console";
}

// `s` as one word of the shell, whatever it holds.
inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the console program with `args`, in `dir` when one is given.
inline Outcome run_console(const std::vector<std::string>& args,
                           const std::optional<std::filesystem::path>& dir = std::nullopt) {
    std::string command = dir ? "cd " + quoted(dir->string()) + " && " : std::string();
    command += quoted(console_program().string());
    for (const auto& a : args) command += " " + quoted(a);
    command += " </dev/null 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return outcome;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.output.append(buffer.data(), n);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

}  // namespace kavrin::testing
