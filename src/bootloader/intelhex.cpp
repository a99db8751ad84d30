// Intel HEX reader and writer.
#include "bootloader/intelhex.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "util/console.h"

namespace intelhex {

namespace {

constexpr uint8_t TYPE_DATA = 0x00;
constexpr uint8_t TYPE_END = 0x01;
constexpr uint8_t TYPE_EXTENDED_LINEAR = 0x04;
// count, offset (2), type and checksum
constexpr size_t FRAME_BYTES = 5;
constexpr size_t MAX_RECORD_DATA = 255;

constexpr std::array<int8_t, 256> make_digit_values() {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<int8_t>(c - 'a' + 10);
    return values;
}
constexpr auto DIGIT_VALUES = make_digit_values();
constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

uint8_t checksum(const uint8_t* data, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += data[i];
    return static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

void check_crc(const uint8_t* data, size_t n, int given) {
    const uint8_t computed = checksum(data, n);
    if (computed != given) throw HexError(kavrin::format("Crc error (%d!=%d)", computed, given));
}

// Reads the whole file; absent when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& filename) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(filename.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    std::string text;
    if (S_ISREG(info.st_mode) && info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
    std::array<char, 1 << 16> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) text.append(buffer.data(), n);
    if (std::ferror(file.get())) return std::nullopt;
    return text;
}

void append_byte(std::string& out, uint8_t value) {
    out += UPPER_DIGITS[value >> 4];
    out += UPPER_DIGITS[value & 0x0F];
}

// One record: ":" + count, offset, type, data, checksum + LF.
void append_record(std::string& out, uint16_t offset, uint8_t type, const uint8_t* data, size_t n) {
    std::array<uint8_t, FRAME_BYTES - 1 + MAX_RECORD_DATA> bytes;
    bytes[0] = static_cast<uint8_t>(n);
    bytes[1] = static_cast<uint8_t>(offset >> 8);
    bytes[2] = static_cast<uint8_t>(offset & 0xFF);
    bytes[3] = type;
    for (size_t i = 0; i < n; ++i) bytes[4 + i] = data[i];
    const size_t length = 4 + n;
    out += ':';
    for (size_t i = 0; i < length; ++i) append_byte(out, bytes[i]);
    append_byte(out, checksum(bytes.data(), length));
    out += '\n';
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void entry(uint32_t address, const kavrin::Bytes& data) {
        if (data.size() <= MAX_RECORD_DATA) {
            data_record(address, data.data(), data.size());
            return;
        }
        // Longer than one record can carry: split it, each piece inside one
        // 64 KiB segment, rather than write a count byte that wraps.
        size_t done = 0;
        while (done < data.size()) {
            const uint32_t at = address + static_cast<uint32_t>(done);
            const size_t room = 0x10000 - (at & 0xFFFF);
            const size_t n = std::min({MAX_RECORD_DATA, data.size() - done, room});
            data_record(at, data.data() + done, n);
            done += n;
        }
    }

    void end() { out_ += ":00000001FF\n"; }

private:
    void data_record(uint32_t address, const uint8_t* data, size_t n) {
        // All upper bits are compared, so an address at or above 16 MiB is
        // not silently folded onto a lower one.
        const uint32_t upper = address & 0xFFFF0000u;
        if (!have_extended_ || extended_ != upper) {
            const uint8_t ela[2] = {static_cast<uint8_t>((address >> 24) & 0xFF),
                                    static_cast<uint8_t>((address >> 16) & 0xFF)};
            append_record(out_, 0, TYPE_EXTENDED_LINEAR, ela, 2);
            extended_ = upper;
            have_extended_ = true;
        }
        append_record(out_, static_cast<uint16_t>(address & 0xFFFF), TYPE_DATA, data, n);
    }

    std::string& out_;
    bool have_extended_ = false;
    uint32_t extended_ = 0;
};

}  // namespace

HexError::HexError(const std::string& reason) : std::runtime_error(reason), reason_(reason) {}

HexError::HexError(const std::string& reason, std::string file, size_t line)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + reason),
      reason_(reason),
      file_(std::move(file)),
      line_(line) {}

uint8_t crc_hex(const kavrin::Bytes& data, std::optional<int> crc) {
    if (crc) check_crc(data.data(), data.size(), *crc);
    return checksum(data.data(), data.size());
}

ParsedLine parse_hex(std::optional<uint32_t> address, std::string_view line) {
    // An odd last digit does not make a pair and is ignored.
    const size_t pairs = line.size() / 2;
    if (pairs < FRAME_BYTES)
        throw HexError(kavrin::format("Record too short (%s)", std::string(line).c_str()));

    thread_local std::vector<uint8_t> bytes;
    bytes.resize(pairs);
    const auto* text = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0; i < pairs; ++i) {
        const int high = DIGIT_VALUES[text[2 * i]];
        const int low = DIGIT_VALUES[text[2 * i + 1]];
        if (high < 0 || low < 0)
            throw HexError(kavrin::format("Not a hexadecimal number: \"%s\" (%s)",
                                          std::string(line.substr(2 * i, 2)).c_str(), std::string(line).c_str()));
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }

    // The checksum is tested before the length.
    check_crc(bytes.data(), pairs - 1, bytes[pairs - 1]);
    const size_t count = bytes[0];
    const size_t data_length = pairs - FRAME_BYTES;
    if (data_length != count)
        throw HexError(kavrin::format("Length error (%zu!=%zu, %s)", data_length, count, std::string(line).c_str()));

    const uint8_t* data = bytes.data() + 4;
    switch (const uint8_t type = bytes[3]) {
        case TYPE_DATA: {
            const uint32_t base = address.value_or(0) & 0xFF0000u;
            const uint32_t absolute = base + (uint32_t{bytes[1]} << 8) + bytes[2];
            return {absolute, kavrin::Bytes(data, data + data_length)};
        }
        case TYPE_END:
            return {std::nullopt, std::nullopt};
        case TYPE_EXTENDED_LINEAR:
            if (data_length < 2)
                throw HexError(kavrin::format("Extended linear address record without two data bytes (%s)",
                                              std::string(line).c_str()));
            return {uint32_t{data[0]} * 16777216u + uint32_t{data[1]} * 65536u, std::nullopt};
        case 0x02:
        case 0x03:
        case 0x05:
            throw HexError(kavrin::format("Record 2/3/5 not supported (%s)", std::string(line).c_str()));
        default:
            throw HexError(kavrin::format("Record type %02X not supported (%s)", type, std::string(line).c_str()));
    }
}

std::optional<kavrin::ImageTable> read_intelhex(const std::string& filename, uint32_t startaddress,
                                                uint32_t endaddress) {
    const auto text = read_whole_file(filename);
    if (!text) return std::nullopt;

    kavrin::ImageTable table;
    std::optional<uint32_t> running = 0;
    const std::string_view all(*text);
    size_t position = 0;
    size_t line_number = 0;
    while (position < all.size()) {
        // A line ends at LF, CR LF or a lone CR; the last line may have no end.
        size_t end = all.find_first_of("\r\n", position);
        size_t next;
        if (end == std::string_view::npos) {
            end = next = all.size();
        } else {
            next = end + ((all[end] == '\r' && end + 1 < all.size() && all[end + 1] == '\n') ? 2 : 1);
        }
        const std::string_view line = all.substr(position, end - position);
        position = next;
        ++line_number;
        if (line.empty()) continue;  // a blank line carries no record

        ParsedLine parsed;
        try {
            // The first character is the start code and is not tested.
            parsed = parse_hex(running, line.substr(1));
        } catch (const HexError& error) {
            throw HexError(error.reason(), filename, line_number);
        }
        running = parsed.first;
        if (parsed.second && *running >= startaddress && *running <= endaddress)
            table.insert_or_assign(table.end(), *running, std::move(*parsed.second));
    }
    return table;
}

std::string write_intelhex(const kavrin::ImageTable& mem) {
    std::string out;
    size_t bytes = 0;
    for (const auto& [address, data] : mem) bytes += data.size();
    out.reserve(bytes * 2 + mem.size() * 12 + 64);
    Writer writer(out);
    for (const auto& [address, data] : mem) writer.entry(address, data);
    writer.end();
    return out;
}

std::string hex_string(const kavrin::Bytes& data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) append_byte(out, b);
    return out;
}

const kavrin::ImageTable& print_memory(const kavrin::ImageTable& memory) {
    for (const auto& [address, data] : memory)
        kavrin::line(kavrin::format("%06x %s", static_cast<unsigned>(address), hex_string(data).c_str()));
    return memory;
}

}  // namespace intelhex
