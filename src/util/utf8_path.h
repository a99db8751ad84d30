#pragma once
// File names are UTF-8 text in this program (the command line's, the
// console's), on Windows too. A std::filesystem::path made from a narrow
// string would read them in the ANSI code page there ("ü" became "Ã¼"), so
// paths are built from, and told as, UTF-8 through these.
#include <filesystem>
#include <string>

namespace kavrin {

inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kavrin
