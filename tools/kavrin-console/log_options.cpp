#include "log_options.h"

#include <charconv>
#include <filesystem>

#include "bootloader/logger.h"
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

int parse_rate(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 300 || value > 3000000)
        throw UsageError("--baud needs a baud rate from 300 to 3000000, not '" + text + "'");
    return value;
}

}  // namespace

LogOptions take_log_options(const Args& args, bool with_baud) {
    LogOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto matches = [&](const std::string& option) {
            return arg == option || arg.rfind(option + "=", 0) == 0;
        };
        auto value_of = [&](const std::string& option) -> std::string {
            if (arg.size() > option.size()) return arg.substr(option.size() + 1);
            if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
            return args[++i];
        };
        if (matches("--log-to-file")) {
            options.log_to_file = split_words(value_of("--log-to-file"));
        } else if (with_baud && matches("--baud")) {
            options.baud = parse_rate(value_of("--baud"));
        } else {
            options.rest.push_back(arg);
        }
    }
    return options;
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
