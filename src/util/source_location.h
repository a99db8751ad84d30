#pragma once
// std::source_location, or, where the standard library does not offer it
// (the libc++ of the web build's emscripten; libstdc++ under a clang without
// __builtin_source_location), the same made from the compiler's builtins.
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
namespace kavrin {
using source_location = std::source_location;
}
#else
#include <cstdint>
namespace kavrin {
class source_location {
public:
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE()) noexcept {
        source_location site;
        site.file_ = file;
        site.function_ = function;
        site.line_ = line;
        return site;
    }
    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
};
}  // namespace kavrin
#endif
