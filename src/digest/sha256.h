#pragma once
// SHA-256 through the system's well-kept implementation: OpenSSL's
// libcrypto on Linux, CNG (bcrypt) on Windows, CommonCrypto on macOS.
#include <optional>
#include <string>
#include <string_view>

namespace kavrin {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits; absent when
// the system's library fails.
std::optional<std::string> sha256_hex(std::string_view bytes);

// The SHA-256 of a file's bytes; absent (with `error` saying why) when the
// file cannot be read. `path` is UTF-8.
std::optional<std::string> file_sha256_hex(const std::string& path, std::string* error = nullptr);

}  // namespace kavrin
