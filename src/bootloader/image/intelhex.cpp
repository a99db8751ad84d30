// Intel HEX reader and writer.
#include "bootloader/image/intelhex.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "util/console.h"
#ifdef _WIN32
#include "util/win32.h"
#endif

namespace intelhex {

namespace {

// The file's kind and the file itself by a UTF-8 name: on Windows through
// the wide functions, as the narrow ones take the ANSI code page.
#ifdef _WIN32
using FileInfo = struct _stat64;
int file_info(const std::string& name, FileInfo& info) { return ::_wstat64(kavrin::widen(name).c_str(), &info); }
int file_info(int fd, FileInfo& info) { return ::_fstat64(fd, &info); }
FILE* open_for_reading(const std::string& name) { return ::_wfopen(kavrin::widen(name).c_str(), L"rb"); }
#else
using FileInfo = struct stat;
int file_info(const std::string& name, FileInfo& info) { return ::stat(name.c_str(), &info); }
int file_info(int fd, FileInfo& info) { return ::fstat(fd, &info); }
FILE* open_for_reading(const std::string& name) { return std::fopen(name.c_str(), "rb"); }
#endif

constexpr uint8_t TYPE_DATA = 0x00;
constexpr uint8_t TYPE_END = 0x01;
constexpr uint8_t TYPE_EXTENDED_LINEAR = 0x04;
// count, offset (2), type and checksum
constexpr size_t FRAME_BYTES = 5;
constexpr size_t MAX_RECORD_DATA = 255;
// The longest record line, its line end aside: the start code and two digits
// for each of its at most 260 bytes.
constexpr size_t MAX_LINE = 1 + (FRAME_BYTES + MAX_RECORD_DATA) * 2;  // 521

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

// Hands out the lines of a file one at a time, without their line ends. A
// line ends at LF, CR LF or a lone CR; the last line may have no end. The
// file is read in chunks, so only the current line is held in memory.
class LineReader {
public:
    explicit LineReader(FILE* file) : file_(file) {}

    // The next line; absent at the end of the file or after a read error.
    // A line longer than MAX_LINE is handed out cut to MAX_LINE + 1
    // characters, and the reader must stop there: the rest of it is never
    // held in memory (a file without line ends, such as /dev/zero, would
    // otherwise be read whole).
    std::optional<std::string_view> next() {
        for (;;) {
            size_t end = scan_;
            while (end < buffer_.size() && buffer_[end] != '\n' && buffer_[end] != '\r') ++end;
            scan_ = end;
            if (end - start_ > MAX_LINE) return std::string_view(buffer_.data() + start_, MAX_LINE + 1);
            const bool cr_at_chunk_end = end + 1 == buffer_.size() && buffer_[end] == '\r' && !eof_;
            if (end < buffer_.size() && !cr_at_chunk_end) {
                const bool crlf = buffer_[end] == '\r' && end + 1 < buffer_.size() && buffer_[end + 1] == '\n';
                return take(end, end + (crlf ? 2 : 1));
            }
            if (eof_) {
                if (failed_ || start_ == buffer_.size()) return std::nullopt;
                return take(buffer_.size(), buffer_.size());
            }
            fill();
        }
    }

    bool failed() const { return failed_; }

private:
    std::string_view take(size_t end, size_t next) {
        const std::string_view line(buffer_.data() + start_, end - start_);
        start_ = scan_ = next;
        return line;
    }

    void fill() {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
        const size_t kept = buffer_.size();
        buffer_.resize(kept + CHUNK);
        const size_t n = std::fread(buffer_.data() + kept, 1, CHUNK, file_);
        buffer_.resize(kept + n);
        if (n == 0) {
            eof_ = true;
            failed_ = std::ferror(file_) != 0;
        }
    }

    static constexpr size_t CHUNK = 1 << 18;
    FILE* file_;
    std::string buffer_;
    size_t start_ = 0;  // start of the current line
    size_t scan_ = 0;   // how far the current line has been searched for its end
    bool eof_ = false;
    bool failed_ = false;
};

void append_byte(std::string& out, uint8_t value) {
    out += UPPER_DIGITS[value >> 4];
    out += UPPER_DIGITS[value & 0x0F];
}

// The line text as errors show it, control and other non-ASCII bytes
// escaped; a line far longer than any record is cut short.
std::string shown(std::string_view line) {
    constexpr size_t LONGEST = MAX_LINE + 1;
    if (line.size() <= LONGEST) return escaped(line, true);
    return escaped(line.substr(0, LONGEST), true) + "...";
}

// One record: ":" + count, offset, type, data, checksum + LF, written in place.
void append_record(std::string& out, uint16_t offset, uint8_t type, const uint8_t* data, size_t n) {
    const uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset & 0xFF), type};
    const size_t at = out.size();
    out.resize(at + 1 + (4 + n + 1) * 2 + 1);
    char* p = out.data() + at;
    unsigned sum = 0;
    auto put = [&p, &sum](uint8_t value) {
        *p++ = UPPER_DIGITS[value >> 4];
        *p++ = UPPER_DIGITS[value & 0x0F];
        sum += value;
    };
    *p++ = ':';
    for (uint8_t b : head) put(b);
    for (size_t i = 0; i < n; ++i) put(data[i]);
    put(static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF));
    *p = '\n';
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

std::string escaped(std::string_view text, bool ascii_only) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool control = byte < 0x20 || byte == 0x7F;
        if (control || (ascii_only && byte > 0x7E)) {
            out += kavrin::format("\\x%02x", byte);
        } else {
            out += c;
        }
    }
    return out;
}

HexError::HexError(const std::string& reason) : std::runtime_error(reason), reason_(reason) {}

HexError::HexError(const std::string& reason, std::string file, size_t line)
    : std::runtime_error(escaped(file) + ":" + std::to_string(line) + ": " + reason),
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
        throw HexError(kavrin::format("Record too short (%s)", shown(line).c_str()));

    // A record's bytes fit on the stack; a longer line takes the heap.
    // (No thread_local buffer: its destructor would run at a thread's end,
    // on storage the Windows build may already have freed.)
    uint8_t on_stack[300];
    std::vector<uint8_t> on_heap;
    if (pairs > sizeof on_stack) on_heap.resize(pairs);
    uint8_t* const bytes = on_heap.empty() ? on_stack : on_heap.data();
    const auto* text = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t i = 0; i < pairs; ++i) {
        const int high = DIGIT_VALUES[text[2 * i]];
        const int low = DIGIT_VALUES[text[2 * i + 1]];
        if (high < 0 || low < 0)
            throw HexError(kavrin::format("Not a hexadecimal number: \"%s\" (%s)",
                                          escaped(line.substr(2 * i, 2), true).c_str(), shown(line).c_str()));
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }

    // The checksum is tested before the length.
    check_crc(bytes, pairs - 1, bytes[pairs - 1]);
    const size_t count = bytes[0];
    const size_t data_length = pairs - FRAME_BYTES;
    if (data_length != count)
        throw HexError(kavrin::format("Length error (%zu!=%zu, %s)", data_length, count, shown(line).c_str()));

    const uint8_t* data = bytes + 4;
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
                                              shown(line).c_str()));
            return {uint32_t{data[0]} * 16777216u + uint32_t{data[1]} * 65536u, std::nullopt};
        case 0x02:
        case 0x03:
        case 0x05:
            throw HexError(kavrin::format("Record 2/3/5 not supported (%s)", shown(line).c_str()));
        default:
            throw HexError(kavrin::format("Record type %02X not supported (%s)", type, shown(line).c_str()));
    }
}

std::optional<kavrin::ImageTable> read_intelhex(const std::string& filename, uint32_t startaddress,
                                                uint32_t endaddress) {
    // Only a regular file holds an image: a device (/dev/zero), a pipe or a
    // folder is refused before it is opened, so that opening cannot block
    // and reading cannot go on without end.
    FileInfo info{};
    if (file_info(filename, info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) throw HexError(escaped(filename) + " is not a regular file");
    std::unique_ptr<FILE, int (*)(FILE*)> file(open_for_reading(filename), &std::fclose);
    if (!file) return std::nullopt;
    if (file_info(::fileno(file.get()), info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) throw HexError(escaped(filename) + " is not a regular file");

    kavrin::ImageTable table;
    std::optional<uint32_t> running = 0;
    LineReader lines(file.get());
    size_t line_number = 0;
    // Whether the last record read so far is the end record: a file cut short
    // at a line boundary reads without any other error.
    bool ended = false;
    while (const auto line = lines.next()) {
        ++line_number;
        if (line->empty()) continue;  // a blank line carries no record
        if (line->size() > MAX_LINE)
            throw HexError(kavrin::format("Line longer than %zu characters (%s)", MAX_LINE, shown(*line).c_str()),
                           filename, line_number);

        ParsedLine parsed;
        try {
            // The first character is the start code and is not tested.
            parsed = parse_hex(running, line->substr(1));
        } catch (const HexError& error) {
            throw HexError(error.reason(), filename, line_number);
        }
        running = parsed.first;
        ended = !parsed.first && !parsed.second;
        if (parsed.second && *running >= startaddress && *running <= endaddress)
            table.insert_or_assign(table.end(), *running, std::move(*parsed.second));
    }
    if (lines.failed()) return std::nullopt;
    if (!ended) throw HexError(escaped(filename) + " has no end record (:00000001FF): the file is incomplete");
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
