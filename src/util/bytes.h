#pragma once
// Byte values and byte text: every transport moves std::string in which each
// char carries one byte value 0..255; protocol payloads are Bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace kavrin {

using Bytes = std::vector<uint8_t>;

inline std::string to_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The console's sequence form: "[15, 0, 4]".
template <typename Seq>
std::string sequence_form(const Seq& values) {
    std::string out = "[";
    bool first = true;
    for (auto v : values) {
        if (!first) out += ", ";
        out += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(v)));
        first = false;
    }
    return out + "]";
}

}  // namespace kavrin
