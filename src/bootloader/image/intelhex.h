#pragma once
// Intel HEX files in the extended-linear-address form (INHX32) that PIC18
// tool chains write, and the developer tools built on them: merging a
// bootloader image with an application image, and generating the embedded
// image unit `prog` from a HEX file.
//
// The reader's errors are the one kind of error in the system that is
// raised: a malformed HEX file ends a developer run. The tools catch it and
// end with the message and a non-zero exit status.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bootloader/image/image.h"
#include "util/bytes.h"

namespace intelhex {

// An error of this unit. `reason()` is the bare text (for example
// "Crc error (0!=1)"); when the error comes from a file, `what()` also names
// the file and the line: "app.hex:7: Crc error (0!=1)".
class HexError : public std::runtime_error {
public:
    explicit HexError(const std::string& reason);
    HexError(const std::string& reason, std::string file, size_t line);
    const std::string& reason() const { return reason_; }
    const std::string& file() const { return file_; }
    size_t line() const { return line_; }  // 1-based; 0 when not from a file

private:
    std::string reason_;
    std::string file_;
    size_t line_ = 0;
};

// ---- Reader and writer ----

// `text` as an error message may show it: control bytes (and, with
// `ascii_only`, every byte outside printable ASCII) as \xNN, so that bytes
// of a file never reach the terminal as escape sequences.
std::string escaped(std::string_view text, bool ascii_only = false);

// The record checksum of `data`: the two's complement of the byte sum.
// When `crc` is given and differs, raises "Crc error (computed!=given)".
uint8_t crc_hex(const kavrin::Bytes& data, std::optional<int> crc = {});

// The result of decoding one line: the new running address and, for a data
// record, its bytes.
using ParsedLine = std::pair<std::optional<uint32_t>, std::optional<kavrin::Bytes>>;

// Decodes one record, given without its start code and line end.
// Data record: (absolute address, data); end of file: (absent, absent);
// extended linear address: (new running address, absent). An absent running
// address (after an end-of-file record) counts as 0.
ParsedLine parse_hex(std::optional<uint32_t> address, std::string_view line);

// Reads a HEX file into a table of the data records whose start address lies
// in [startaddress, endaddress]. Lines end at LF, CR LF or CR (the last one may
// have none); blank lines are skipped. Absent when the file cannot be opened or
// read; raises HexError, and then returns no table at all, for a malformed
// line (naming file and line; a line longer than a record's 521 characters
// included), for a path that is not a regular file, and for a file whose last
// record is not the end record (a file cut short).
std::optional<kavrin::ImageTable> read_intelhex(const std::string& filename, uint32_t startaddress = 0,
                                                uint32_t endaddress = 0xFFFFFF);

// The complete HEX text of a table: one data record per entry, an extended
// linear address record wherever the upper address bits change, the end
// record last; every line ends with LF.
std::string write_intelhex(const kavrin::ImageTable& mem);

// Two upper-case hexadecimal digits per byte, no separators.
std::string hex_string(const kavrin::Bytes& data);

// Developer aid: one console line "%06x %s" per entry; returns the table.
const kavrin::ImageTable& print_memory(const kavrin::ImageTable& memory);

// ---- Merging ----

// The four bytes of a PIC18 GOTO to the byte address `goto_address`.
kavrin::Bytes calculate_goto(uint32_t goto_address);

// Exchanges the bytes of each pair (1,0,3,2,...); an odd last byte is dropped.
kavrin::Bytes _swap_bytes(const kavrin::Bytes& data);

// The bootloader image's version (major, minor), from its last two bytes.
// Raises HexError when the table has too few entries to hold it.
std::pair<int, int> bootloader_version(const kavrin::ImageTable& memory_bootloader);

// Bootloader at address 0, application from 0x0600 (the application's reset
// jump moves to 0x0600). Changes and returns `memory_app`; raises HexError
// when an input lacks what the merge needs.
kavrin::ImageTable& merge_hexfile_bootloader_at_address_zero(kavrin::ImageTable& memory_app,
                                                             const kavrin::ImageTable& memory_bootloader);

// Bootloader at the top of program memory, a jump to it at address 0 and the
// application's own reset entry at 0xF7FC. Changes and returns `memory_app`.
kavrin::ImageTable& merge_hexfile(kavrin::ImageTable& memory_app, const kavrin::ImageTable& memory_bootloader);

// The merge tool: `args` is the whole command line, args[0] the name by which
// the tool was started. Returns the exit status: 0 when merged, 1 when an
// input could not be read or merged (the message names the file), 2 for a
// wrong number of arguments (after the usage lines, reading nothing).
int command_line(const std::vector<std::string>& args);
// The merge tool's usage lines, with the name by which it was started.
void print_merge_usage(const std::string& started_as);

// ---- Image-table generation ----

struct ExportOptions {
    // The tree whose revision id goes into the generated unit.
    std::string source_dir = ".";
    // A revision id to use as it stands; no version command is run.
    std::optional<std::string> gitrev;
    // The version command as an argument vector (run without a shell); empty:
    // git -C <source_dir> rev-parse --short=7 HEAD.
    std::vector<std::string> version_command;
};

// Writes the C++ source of the unit `prog` (hw, rev, ver, gitrev, prog) made
// from the HEX file `filename` to `outfile`. Raises HexError on any failure,
// in which case `outfile` is left as it was.
void export_to_source(const std::string& filename, const std::string& outfile, const ExportOptions& options = {});

// ---- Helpers the tools share ----

// Replaces `path` with `text` all at once: written to a temporary file beside
// it and renamed, so a failure never leaves a half-written file. Raises
// HexError on failure.
void write_file_atomically(const std::string& path, std::string_view text);

// Runs `argv` without a shell and returns what it printed on standard output.
// Raises HexError when it cannot be started or ends with a non-zero status.
std::string run_command(const std::vector<std::string>& argv);

}  // namespace intelhex
