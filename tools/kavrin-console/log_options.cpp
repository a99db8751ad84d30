#include "log_options.h"

#include <CLI/CLI.hpp>
#include <filesystem>

#include "bootloader/devtools/logger.h"
#include "util/console.h"

namespace console {

namespace {

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An empty word would match every line.
        if (word.empty()) throw UsageError("--log-to-file needs words separated by commas, not '" + text + "'");
        words.push_back(word);
        if (comma == std::string::npos) return words;
        start = comma + 1;
    }
}

}  // namespace

void add_log_to_file(CLI::App& app, LogOptions& options) {
    app.add_option_function<std::string>(
           "--log-to-file", [&options](const std::string& value) { options.log_to_file = split_words(value); },
           "comma-separated words for the signal-info log")
        ->type_name("WORD,...");
}

void print_log_files() {
    auto full = [](const std::string& path) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(path, ec);
        return ec ? path : absolute.lexically_normal().string();
    };
    kavrin::line("Main log:        " + full(msg::get_log_filename()));
    kavrin::line("Signal-info log: " + full(msg::get_log_filename(msg::SIGNAL_INFO_SUFFIX)));
}

}  // namespace console
