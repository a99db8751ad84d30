#pragma once
// The programming run: open the link, enter the bootloader, check the image
// against the unit, erase the application area, write it in 1 KiB blocks from
// the top down, read it back, compare, and start the new application.
// The changed-blocks run writes only the blocks that differ from what the
// unit holds. Also the developer's EEPROM dump.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bootloader/protocol/cmd.h"
#include "bootloader/image/image.h"
#include "util/bytes.h"

namespace commands {

// A HEX file read once, before the run: its path (for the console) and the
// table read from it, so the run programs exactly what was read even when
// the file is rebuilt meanwhile. Checked and reported like a HEX path.
struct HexImage {
    std::string path;
    std::shared_ptr<const kavrin::ImageTable> table;
};

// An image to program: the compiled-in table, the path of a HEX file, or a
// HEX file already read.
using ImageSource = std::variant<std::reference_wrapper<const kavrin::ImageTable>, std::string, HexImage>;

// First address of the application area; below it lives the bootloader.
constexpr uint32_t APP_START = 0x0600;
// Bytes compared (and erased) past the image's end, so that they must read
// back erased.
constexpr uint32_t ERASE_MARGIN = 128;
// Read-back chunk sizes: the macOS HID stack copes only with small replies.
constexpr int READ_CHUNK = 16384;
constexpr int READ_CHUNK_MACOS = 1024;

// The largest image whose erase, write list and compared range all stay
// inside the 64 KiB program space. The erase is the widest of the three: it
// covers APP_START + (APP_START + appsize + ERASE_MARGIN) bytes, both ends
// included, and its last address must not pass 0xFFFF.
constexpr size_t MAX_APPSIZE = 0xFFFF - 2 * APP_START - ERASE_MARGIN;  // 62,335

// End (exclusive) of the compared range; also the length given to the erase.
constexpr uint32_t last_erase_address(size_t appsize) {
    return static_cast<uint32_t>(APP_START + appsize + ERASE_MARGIN);
}

struct WriteBlock {
    uint32_t address = 0;
    kavrin::Bytes data;  // BL_WRITE_SIZE bytes of the FlatMemory from `address`
};

// The blocks of the run in ascending order: one per 1 KiB start from
// APP_START while the start does not pass APP_START + appsize + 1024, so the
// image plus one or two blocks of 0xFF. Requires appsize <= MAX_APPSIZE.
std::vector<WriteBlock> write_list(const kavrin::FlatMemory& memory, size_t appsize);

// True when the image holds no data in the application area (0x0600 and
// above): programming it would leave the unit without an application.
bool holds_no_application(size_t appsize);

// The first address at or above `from` (up to 0xFFFF) that holds image data
// (a byte other than 0xFF), if any. An image with data past its compared
// range has gaps or does not start at APP_START, so the run would leave
// part of it unwritten.
std::optional<uint32_t> data_beyond(const kavrin::FlatMemory& memory, uint32_t from);

// The application's entry: the jump the bootloader starts it with.
constexpr uint32_t ENTRY_SIZE = 4;

// True when the image holds its entry jump at 0x0600..0x0603 (not erased
// there): without it the unit stays in its bootloader after the run.
bool has_entry_jump(const kavrin::FlatMemory& memory);

// Why an image must not be programmed, checked before anything is erased:
// no data in the application area, too large, data outside the range the
// run writes and compares, or no entry jump. Absent when it may be.
std::optional<std::string> unprogrammable(const kavrin::FlatMemory& memory, size_t appsize);

// Which run programs the image.
enum class RunKind {
    // Erase the application area, write every block, read it all back.
    Full,
    // Read what the unit holds, then erase, write and read back only the
    // 1 KiB blocks that differ (nothing when none does); any doubt before
    // the first erase falls back to the full run.
    Changed,
};

// "full" or "changed".
const char* run_kind_name(RunKind kind);

// The 64-byte row that holds the entry jump, 0x0600..0x063F. Every run that
// writes erases it first, in a request of its own, and writes it last, in a
// request of its own once everything else has read back as written: in
// between the unit holds no application that could start half-written, and
// a run that fails a compare erases it again.
constexpr uint32_t ENTRY_ROW_LENGTH = 64;

// The write-list blocks whose bytes differ from `held`, what the unit holds
// from APP_START on (indices into `blocks`, ascending), among the blocks
// that `held` covers whole.
std::vector<size_t> changed_blocks(const std::vector<WriteBlock>& blocks, const kavrin::Bytes& held);

// Read-back chunk: READ_CHUNK_MACOS on macOS, READ_CHUNK elsewhere, and at
// most READ_CHUNK_AFTER_OVERRUN once the link has reported an overrun. Tests
// may force either choice (nullopt: back to the platform's).
int read_back_chunk();
void set_read_back_chunk(std::optional<int> chunk);

// What a development loop's turn does beyond a programming run, kept in the
// worker's context while the loop runs (`active`): the entry asks the
// running application first (connect_bootloader_for_turn), the new
// application starts without the pause before it, and the changed-blocks
// run trusts what the unit was last verified to hold once one CRC request
// over that range confirms it, reading only what it does not cover.
struct DevelopmentTurn {
    bool active = false;
    // The last turn left the unit in its bootloader, waiting for commands.
    bool unit_in_bootloader = false;
    // What the unit held from APP_START on when a run of the loop last
    // verified it (or read it); absent when nothing is known.
    std::optional<kavrin::Bytes> known;
};
DevelopmentTurn& development_turn();

// The run on the unit's link: the rates set, the link opened (`usb`: the
// bridge, else the serial port), `body` run on it and the link closed
// whatever happens; a failure that is no fault of the image (the link
// failed, the unit went away) is noted as the run's cause. A malformed HEX
// file's error passes through to the caller (the link is closed first).
bool run_on_link(cmd::StatusQueue* queue, bool usb, std::optional<int> app_baudrate,
                 std::optional<int> boot_baudrate, const std::function<bool()>& body);

// One programming run on a link of its own: flash_program, the bridge given
// back after a good run. Returns true when the unit was programmed, verified
// and started (or left its bootloader); run_events::current_cause() tells
// why a run failed. (The seed's entry with the development loop beside it is
// program_unit, devtools/program_unit.h.)
bool flash_unit(const ImageSource& filename, cmd::StatusQueue* queue = nullptr, bool usb = true,
                std::optional<int> app_baudrate = {}, std::optional<int> boot_baudrate = {},
                RunKind kind = RunKind::Full);

// Bootloader entry (one attempt), the image steps, and the start of the new
// application after a 1.0 s pause.
// A changed-blocks run that wrote nothing starts the application at once.
bool flash_program(const ImageSource& filename, cmd::StatusQueue* queue = nullptr,
                   RunKind kind = RunKind::Full);

// Image check, erase, write (top block first) and read-back compare; the
// changed-blocks run first reads and compares what the unit holds.
bool _flash_program(const ImageSource& filename, cmd::StatusQueue* queue = nullptr,
                    RunKind kind = RunKind::Full);

// Dumps 512 bytes of data EEPROM to the console and to "eeprom.txt".
// False when the bootloader could not be entered (the link is closed, so the
// bridge is free for the next program), when the EEPROM read got no reply or
// eeprom.txt could not be written (the application is still started again);
// run_events::current_cause() then tells why. `usb` false takes the direct
// serial port.
bool read_eeprom(cmd::StatusQueue* queue = nullptr, bool usb = true);

}  // namespace commands
