// The Intel HEX reader and writer, and their agreement with independent tools.
#include <gtest/gtest.h>

#include "support/test_folder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace fs = std::filesystem;
using kavrin::Bytes;
using kavrin::ImageTable;

namespace {

class intelhex_files : public ::testing::Test {
protected:

    std::string file(const std::string& name, const std::string& text) const {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    kavrin::testing::TestFolder folder_;
    const fs::path& dir_ = folder_.path();
};

// The same image as single bytes, for comparing files whose records are cut differently.
std::map<uint32_t, uint8_t> bytes_of(const ImageTable& table) {
    std::map<uint32_t, uint8_t> out;
    for (const auto& [address, data] : table)
        for (size_t i = 0; i < data.size(); ++i) out[address + static_cast<uint32_t>(i)] = data[i];
    return out;
}

Bytes counting(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7);
    return b;
}

// Several 64 KiB segments, an empty entry, a full 255-byte entry, configuration bytes.
ImageTable sample_table() {
    return {{0x0000, counting(16)},        {0x0600, {0x47, 0xEF, 0x52, 0xF0}}, {0x0700, {}},
            {0xFFF0, counting(16, 3)},     {0x10000, counting(32, 9)},          {0x2FFFF0, counting(16, 1)},
            {0x300000, counting(8, 0x80)}, {0xABCD00, counting(255, 5)}};
}

TEST(intelhex_writer, worked_example_and_edges) {
    EXPECT_EQ(intelhex::write_intelhex({{0x0600, {0x47, 0xEF, 0x52, 0xF0}}, {0x300000, {0x01, 0x02}}}),
              ":020000040000FA\n:0406000047EF52F07E\n:020000040030CA\n:020000000102FB\n:00000001FF\n");
    EXPECT_EQ(intelhex::write_intelhex({}), ":00000001FF\n");

    // Entries all below 0x10000: one extended address record, first, even though
    // the first entry starts at 0x0600.
    const std::string low = intelhex::write_intelhex({{0x0600, {1}}, {0x8000, {2}}, {0xFFFF, {3}}});
    EXPECT_EQ(low.rfind(":020000040000FA\n", 0), 0u);
    EXPECT_EQ(low.find(":02000004", 1), std::string::npos);
}

TEST(intelhex_writer, entries_beyond_the_contract_keep_their_bytes) {
    // An entry longer than a record can carry is split, and an address at
    // 16 MiB or above gets its own extended address record instead of folding
    // onto a lower address.
    const ImageTable table = {{0x0100, counting(600)}, {0x1000010, {0xAA}}};
    const std::string text = intelhex::write_intelhex(table);
    EXPECT_NE(text.find(":020000040100F9\n"), std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GE(line.size(), 11u);
        EXPECT_LE(std::stoi(line.substr(1, 2), nullptr, 16), 255);
    }
    EXPECT_EQ(intelhex::write_intelhex({{0x1000010, {0xAA}}}).substr(0, 16), ":020000040100F9\n");
}

TEST(intelhex_codec, checksum_and_hex_string) {
    EXPECT_EQ(intelhex::crc_hex({0x04, 0x06, 0x00, 0x00, 0x47, 0xEF, 0x52, 0xF0}), 0x7E);
    EXPECT_EQ(intelhex::crc_hex({}), 0);
    EXPECT_EQ(intelhex::crc_hex({0x00, 0x00, 0x00, 0x01}, 0xFF), 0xFF);
    try {
        intelhex::crc_hex({0x00, 0x00, 0x00, 0x01}, 0x12);
        FAIL() << "no error";
    } catch (const intelhex::HexError& e) {
        EXPECT_STREQ(e.what(), "Crc error (255!=18)");
    }
    EXPECT_EQ(intelhex::hex_string({0x00, 0x0A, 0xEF, 0xFF}), "000AEFFF");
    EXPECT_EQ(intelhex::hex_string({}), "");
}

TEST(intelhex_codec, parse_hex_records) {
    using intelhex::parse_hex;
    // Data: the running address gives bits 16..23 only.
    auto [address, data] = parse_hex(0x301234u, "0406000047EF52F07E");
    EXPECT_EQ(address, 0x300600u);
    EXPECT_EQ(data, (Bytes{0x47, 0xEF, 0x52, 0xF0}));
    // Lower-case digits; an odd last digit is ignored.
    std::tie(address, data) = parse_hex(0u, "0406000047ef52f07eA");
    EXPECT_EQ(data, (Bytes{0x47, 0xEF, 0x52, 0xF0}));
    // End of file clears the running address; a data record after it counts from 0.
    std::tie(address, data) = parse_hex(0x300000u, "00000001FF");
    EXPECT_FALSE(address || data);
    std::tie(address, data) = parse_hex(std::nullopt, "0100100055" "9A");
    EXPECT_EQ(address, 0x10u);
    // Extended linear address: bits 24..31 of the record never reach a data address.
    std::tie(address, data) = parse_hex(0u, "020000040100F9");
    EXPECT_EQ(address, 0x1000000u);
    EXPECT_FALSE(data);
    std::tie(address, data) = parse_hex(address, "0100100055" "9A");
    EXPECT_EQ(address, 0x10u);
}

TEST(intelhex_codec, parse_hex_errors) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"0406000047EF52F07F", "Crc error (126!=127)"},
        // The checksum is tested before the length.
        {"0506000047EF52F07F", "Crc error (125!=127)"},
        {"0506000047EF52F07D", "Length error (4!=5, 0506000047EF52F07D)"},
        {"020000020000FC", "Record 2/3/5 not supported (020000020000FC)"},
        {"0400000300003800C1", "Record 2/3/5 not supported (0400000300003800C1)"},
        {"04000005000000CD2A", "Record 2/3/5 not supported (04000005000000CD2A)"},
        {"00000006FA", "Record type 06 not supported (00000006FA)"},
        {"000000FF01", "Record type FF not supported (000000FF01)"},
        {"00000001", "Record too short (00000001)"},
        {"", "Record too short ()"},
        {"0100000401FA", "Extended linear address record without two data bytes (0100000401FA)"},
        {"00000G01FF", "Not a hexadecimal number: \"0G\" (00000G01FF)"},
        {"0000 001FF", "Not a hexadecimal number: \" 0\" (0000 001FF)"},
        {"+0000001FF", "Not a hexadecimal number: \"+0\" (+0000001FF)"},
    };
    for (const auto& c : cases) {
        try {
            intelhex::parse_hex(0u, c.line);
            ADD_FAILURE() << "no error for " << c.line;
        } catch (const intelhex::HexError& e) {
            EXPECT_EQ(e.reason(), c.error) << c.line;
        }
    }
}

TEST_F(intelhex_files, line_ends_and_start_codes) {
    const std::string records[] = {":020000040030CA", ":0400000001020304F2", ":020000040000FA",
                                   "X0406000047EF52F07E", ":00000001FF"};
    const ImageTable expected = {{0x0600, {0x47, 0xEF, 0x52, 0xF0}}, {0x300000, {1, 2, 3, 4}}};
    for (const std::string end : {"\n", "\r\n", "\r"}) {
        std::string text;
        for (const auto& r : records) text += r + end;
        EXPECT_EQ(intelhex::read_intelhex(file("ends.hex", text)), expected) << "line end " << end.size();
        // Without a line end after the last line the file reads the same.
        text.resize(text.size() - end.size());
        EXPECT_EQ(intelhex::read_intelhex(file("ends.hex", text)), expected);
    }
    EXPECT_EQ(intelhex::read_intelhex(file("eof.hex", ":00000001FF\n")), ImageTable{});
    EXPECT_EQ(intelhex::read_intelhex(file("blank.hex", "\n:00000001FF\n\n")), ImageTable{});
}

// Large files are read in pieces: a CR LF may fall on any boundary between
// them, so every alignment of a long CR LF file must read like its LF form.
TEST_F(intelhex_files, long_crlf_file_reads_like_lf) {
    ImageTable table;
    for (uint32_t a = 0; a < 7000 * 16; a += 16) table[a] = counting(16, static_cast<uint8_t>(a >> 4));
    const std::string lf = intelhex::write_intelhex(table);
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const size_t line_length = 1 + 2 * 21 + 2;  // a 16-byte record with CR LF
    for (size_t blank = 0; blank < line_length; ++blank) {
        const auto read = intelhex::read_intelhex(file("long.hex", std::string(blank, '\n') + crlf));
        ASSERT_TRUE(read);
        ASSERT_EQ(*read, table) << blank << " blank lines first";
        // Line numbers stay right: a CR LF counts as one line end wherever it falls.
        try {
            intelhex::read_intelhex(file("long.hex", std::string(blank, '\n') + crlf + ":0000000AF6\r\n"));
            FAIL() << "no error";
        } catch (const intelhex::HexError& e) {
            ASSERT_EQ(e.line(), blank + std::count(lf.begin(), lf.end(), '\n') + 1);
        }
    }
}

TEST_F(intelhex_files, address_forms_range_and_repeats) {
    const std::string text =
        ":020000040100F9\n"      // bits 24..31 are dropped
        ":0100100011DE\n"        // -> 0x000010
        ":020000040000FA\n"
        ":0105F00022E8\n"        // 0x05F0: below the range
        ":0106000033C6\n"        // 0x0600
        ":01FFFF0044BD\n"        // 0xFFFF
        ":0106000055A4\n"        // 0x0600 again: replaces the first
        ":020000040030CA\n"
        ":0100000066" "99\n"     // 0x300000: above the range
        ":00000001FF\n";
    const auto path = file("forms.hex", text);
    EXPECT_EQ(intelhex::read_intelhex(path),
              (ImageTable{{0x10, {0x11}}, {0x05F0, {0x22}}, {0x0600, {0x55}}, {0xFFFF, {0x44}}, {0x300000, {0x66}}}));
    EXPECT_EQ(intelhex::read_intelhex(path, 1536, 65535), (ImageTable{{0x0600, {0x55}}, {0xFFFF, {0x44}}}));
    // Only the start address is tested against the range.
    EXPECT_EQ(intelhex::read_intelhex(file("run.hex", ":02FFFF004455" "67\n:00000001FF\n"), 0, 0xFFFF),
              (ImageTable{{0xFFFF, {0x44, 0x55}}}));
}

TEST_F(intelhex_files, unreadable_files_are_absent) {
    EXPECT_FALSE(intelhex::read_intelhex(path("missing.hex")));
}

// Only a regular file holds an image: a folder, a device that never ends
// (/dev/zero) or a pipe nobody writes to is refused at once, without
// reading it or waiting for it.
TEST_F(intelhex_files, what_is_not_a_regular_file_is_refused) {
    std::vector<std::string> paths = {dir_.string()};
#ifndef _WIN32
    paths.push_back("/dev/zero");
    const std::string fifo = path("fifo.hex");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    paths.push_back(fifo);
#endif
    for (const auto& p : paths) {
        try {
            intelhex::read_intelhex(p);
            ADD_FAILURE() << "no error for " << p;
        } catch (const intelhex::HexError& e) {
            EXPECT_EQ(std::string(e.what()), p + " is not a regular file");
        }
    }
}

// A HEX file ends with its end record. A file cut short at a line boundary
// (a build still writing it, a copy broken off) reads without any other
// error, and must never be taken for the whole image.
TEST_F(intelhex_files, file_without_end_record_is_incomplete) {
    const std::string whole = intelhex::write_intelhex({{0x0600, counting(64)}, {0x0640, counting(64, 1)}});
    const std::string without_end = whole.substr(0, whole.rfind(":00000001FF"));
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"blank lines only", "\n\r\n"},
        {"cut after a data record", without_end},
        {"cut after the first line", whole.substr(0, whole.find('\n') + 1)},
        {"last line without its line end", without_end.substr(0, without_end.size() - 1)},
        {"data after the end record", whole + ":0106000033C6\n"},
    };
    for (const auto& c : cases) {
        const auto p = file("cut.hex", c.text);
        try {
            intelhex::read_intelhex(p);
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const intelhex::HexError& e) {
            EXPECT_EQ(std::string(e.what()), p + " has no end record (:00000001FF): the file is incomplete")
                << c.what;
        }
    }
    // The whole file, also with blank lines or no line end after its end record.
    for (const std::string& text : {whole, whole + "\n\n", whole.substr(0, whole.size() - 1)})
        EXPECT_EQ(bytes_of(*intelhex::read_intelhex(file("whole.hex", text))),
                  bytes_of({{0x0600, counting(64)}, {0x0640, counting(64, 1)}}));
}

// A record is at most 521 characters: a longer line is refused when its
// 522nd character is read, so a file without line ends does not fill the
// memory. The refused text reaches the terminal with its control bytes
// escaped.
TEST_F(intelhex_files, overlong_line_is_refused_and_bytes_are_shown_escaped) {
    const std::string longest = intelhex::write_intelhex({{0x0600, counting(255)}});
    ASSERT_EQ(longest.find('\n', longest.find('\n') + 1) - longest.find('\n') - 1, 521u);
    EXPECT_TRUE(intelhex::read_intelhex(file("longest.hex", longest)));

    const std::string huge(4u << 20, '0');
    const std::string one_more = ":" + std::string(521, '0');
    for (const std::string* text : {&huge, &one_more}) {
        try {
            intelhex::read_intelhex(file("long.hex", "\n" + *text + "\n:00000001FF\n"));
            ADD_FAILURE() << "no error";
        } catch (const intelhex::HexError& e) {
            EXPECT_EQ(e.line(), 2u);
            EXPECT_EQ(e.reason().rfind("Line longer than 521 characters (", 0), 0u) << e.reason().substr(0, 80);
            EXPECT_LT(e.reason().size(), 600u);
        }
    }

    const std::string evil = std::string(":10060000\x1b]0;owned\x07\x1b[2J") + "\x9b" + "31m\n:00000001FF\n";
#ifdef _WIN32
    const std::string name = "evil.hex";  // Windows allows no control characters in file names
#else
    const std::string name = "evil\x1b[1m.hex";
#endif
    try {
        intelhex::read_intelhex(file(name, evil));
        ADD_FAILURE() << "no error";
    } catch (const intelhex::HexError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.find_first_of(std::string("\x1b\x07\x9b", 3)), std::string::npos) << what;
#ifndef _WIN32
        EXPECT_NE(what.find("evil\\x1b[1m.hex:1: "), std::string::npos) << what;
#endif
        EXPECT_NE(what.find("(10060000\\x1b]0;owned\\x07\\x1b[2J\\x9b31m)"), std::string::npos) << what;
    }
}

TEST_F(intelhex_files, errors_name_file_and_line_and_return_no_table) {
    const auto path = file("bad.hex", ":020000040000FA\n:0406000047EF52F07E\n:0000000AF6\n:00000001FF\n");
    try {
        intelhex::read_intelhex(path);
        FAIL() << "no error";
    } catch (const intelhex::HexError& e) {
        EXPECT_EQ(e.reason(), "Record type 0A not supported (0000000AF6)");
        EXPECT_EQ(e.file(), path);
        EXPECT_EQ(e.line(), 3u);
        EXPECT_EQ(std::string(e.what()), path + ":3: Record type 0A not supported (0000000AF6)");
    }
    EXPECT_THROW(intelhex::read_intelhex(file("short.hex", ":00000001FF\n:0102\n")), intelhex::HexError);
    EXPECT_THROW(intelhex::read_intelhex(file("binary.hex", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10))),
                 intelhex::HexError);
}

TEST_F(intelhex_files, round_trip) {
    const ImageTable table = sample_table();
    const auto path = file("round.hex", intelhex::write_intelhex(table));
    EXPECT_EQ(intelhex::read_intelhex(path), table);

    // Split entries come back as the same bytes.
    const ImageTable long_entry = {{0xFF80, counting(600)}};
    EXPECT_EQ(bytes_of(*intelhex::read_intelhex(file("long.hex", intelhex::write_intelhex(long_entry)))),
              bytes_of(long_entry));
}

TEST(intelhex_print, one_line_per_entry_in_address_order) {
    kavrin::ConsoleCapture console;
    const ImageTable table = {{0x300000, {1, 2}}, {0x0600, {0x47, 0xEF}}};
    EXPECT_EQ(&intelhex::print_memory(table), &table);
    EXPECT_EQ(console.text(), "000600 47EF\n300000 0102\n");
}

// ---- Agreement with srec_cat and the Python intelhex module ----

bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// srec_cat's Verilog memory form: "@address" then byte values, in hex.
std::map<uint32_t, uint8_t> parse_vmem(const std::string& text) {
    std::map<uint32_t, uint8_t> out;
    std::istringstream words(text);
    uint32_t address = 0;
    for (std::string word; words >> word;) {
        if (word == "/*") {
            while (words >> word && word != "*/") {}
        } else if (word[0] == '@') {
            address = static_cast<uint32_t>(std::stoul(word.substr(1), nullptr, 16));
        } else {
            out[address++] = static_cast<uint8_t>(std::stoul(word, nullptr, 16));
        }
    }
    return out;
}

TEST_F(intelhex_files, srec_cat_reads_what_the_writer_writes) {
    if (!runs("srec_cat -version")) GTEST_SKIP() << "srec_cat (package srecord) is not installed";
    const ImageTable table = sample_table();
    const auto ours = file("ours.hex", intelhex::write_intelhex(table));
    const auto vmem = path("ours.vmem");
    ASSERT_TRUE(runs("srec_cat " + ours + " -intel -o " + vmem + " -vmem 8"));
    EXPECT_EQ(parse_vmem(slurp(vmem)), bytes_of(table));
}

TEST_F(intelhex_files, reader_reads_what_srec_cat_writes) {
    if (!runs("srec_cat -version")) GTEST_SKIP() << "srec_cat (package srecord) is not installed";
    // Data across a 64 KiB boundary and in a high segment.
    const Bytes data = counting(1000, 11);
    const auto bin = file("data.bin", std::string(data.begin(), data.end()));
    const auto theirs = path("theirs.hex");
    ASSERT_TRUE(runs("srec_cat " + bin + " -binary -offset 0xFFF0 " + bin + " -binary -offset 0x2FFF00 -o " +
                     theirs + " -intel"));
    std::map<uint32_t, uint8_t> expected;
    for (uint32_t base : {0xFFF0u, 0x2FFF00u})
        for (size_t i = 0; i < data.size(); ++i) expected[base + static_cast<uint32_t>(i)] = data[i];
    const auto table = intelhex::read_intelhex(theirs);
    ASSERT_TRUE(table);
    EXPECT_EQ(bytes_of(*table), expected);
}

const char* const PYTHON = "/usr/bin/python3";

bool python_intelhex_present() { return runs(std::string(PYTHON) + " -c 'import intelhex'"); }

TEST_F(intelhex_files, python_intelhex_reads_what_the_writer_writes) {
    if (!python_intelhex_present()) GTEST_SKIP() << "the Python intelhex module is not installed";
    const ImageTable table = sample_table();
    const auto ours = file("ours.hex", intelhex::write_intelhex(table));
    const auto dump = path("dump.txt");
    ASSERT_TRUE(runs(std::string(PYTHON) +
                     " -c 'import sys; from intelhex import IntelHex; ih = IntelHex(sys.argv[1]); "
                     "open(sys.argv[2], \"w\").write(\"\".join(\"%d %d\\n\" % (a, ih[a]) for a in ih.addresses()))' " +
                     ours + " " + dump));
    std::map<uint32_t, uint8_t> theirs;
    std::istringstream in(slurp(dump));
    for (unsigned long a, b; in >> a >> b;) theirs[static_cast<uint32_t>(a)] = static_cast<uint8_t>(b);
    EXPECT_EQ(theirs, bytes_of(table));
}

TEST_F(intelhex_files, reader_reads_what_python_intelhex_writes) {
    if (!python_intelhex_present()) GTEST_SKIP() << "the Python intelhex module is not installed";
    const ImageTable table = sample_table();
    std::string pairs;
    for (const auto& [a, b] : bytes_of(table)) pairs += std::to_string(a) + " " + std::to_string(b) + "\n";
    const auto input = file("pairs.txt", pairs);
    const auto theirs = path("theirs.hex");
    ASSERT_TRUE(runs(std::string(PYTHON) +
                     " -c 'import sys; from intelhex import IntelHex; ih = IntelHex(); "
                     "[ih.__setitem__(int(a), int(b)) for a, b in (l.split() for l in open(sys.argv[1]))]; "
                     "ih.write_hex_file(sys.argv[2])' " +
                     input + " " + theirs));
    const auto read = intelhex::read_intelhex(theirs);
    ASSERT_TRUE(read);
    EXPECT_EQ(bytes_of(*read), bytes_of(table));
}

}  // namespace
