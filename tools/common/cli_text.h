#pragma once
// The texts of a console program's command line made from its CLI11
// parser: the usage line and the option list of --help name the options
// that were defined, in the order they were added, so the two always agree.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <string>

namespace cli_text {

// Where the description of an option starts.
constexpr size_t DESCRIPTION_COLUMN = 19;

// "--device ID", "--serial", "FILE.hex": as usage and help name an option.
inline std::string label_of(const CLI::Option& option) {
    if (option.get_positional()) return option.get_name();
    std::string label = "--" + option.get_lnames().front();
    // A flag has no value name.
    if (!option.get_type_name().empty()) label += " " + option.get_type_name();
    return label;
}

// "Usage: PROGRAM [FILE.hex] [--all] ... [--help]"; a required argument
// stands without brackets.
inline std::string usage_of(const std::string& program, const CLI::App& app) {
    std::string usage = "Usage: " + program;
    for (const CLI::Option* option : app.get_options()) {
        const bool bare = option->get_positional() && option->get_required();
        usage += bare ? " " + label_of(*option) : " [" + label_of(*option) + "]";
    }
    return usage + "\n";
}

// One entry per option with a description: the label, then the description
// from DESCRIPTION_COLUMN on, its further lines (apart with \n) below it.
inline std::string options_of(const CLI::App& app) {
    std::string text;
    for (const CLI::Option* option : app.get_options()) {
        const std::string& description = option->get_description();
        if (description.empty()) continue;
        std::string label = "  " + label_of(*option);
        const bool apart = label.size() + 1 > DESCRIPTION_COLUMN;
        size_t start = 0;
        for (bool first = true;; first = false) {
            const size_t end = description.find('\n', start);
            const std::string head = first && !apart ? label : std::string();
            if (first && apart) text += label + "\n";
            text += head + std::string(DESCRIPTION_COLUMN - head.size(), ' ') +
                    description.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return text;
}

}  // namespace cli_text
