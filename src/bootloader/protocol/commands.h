#pragma once
// The bootloader's command set (one frame exchange each), and the entry into
// the bootloader: the text handshake that keeps a freshly reset unit in its
// bootloader, or asks a running application to restart into it.
//
// Everything here runs on the one thread that owns the link (msg).
#include <cstdint>
#include <optional>
#include <string>

#include "bootloader/protocol/bootloader_info.h"
#include "util/bytes.h"
#include "util/worker_context.h"

namespace commands {

using kavrin::Bytes;

// ---- unit constants and the state of the worker that owns the link ---------
inline constexpr int DEFAULT_APPLICATION_BAUDRATE = 4800;
inline constexpr int DEFAULT_BOOTLOADER_BAUDRATE = 250000;

// A serial rate of the worker that runs the programming run, kept in its
// WorkerContext like the link itself (msg): workers of several units each
// keep their own, also where they share a thread (the page's fibers). Read
// and assigned as the int it holds; `get()` where an int must be passed on
// as it is (a format's arguments).
template <int Initial>
class WorkerRate {
public:
    operator int() const { return get(); }
    int get() const { return kavrin::worker_state<Slot>().rate; }
    WorkerRate& operator=(int rate) {
        kavrin::worker_state<Slot>().rate = rate;
        return *this;
    }

private:
    struct Slot {
        int rate = Initial;
    };
};

// Serial rate of the unit's running application; a run may replace it
// (115200 for model 5047).
inline WorkerRate<DEFAULT_APPLICATION_BAUDRATE> APPLICATION_BAUDRATE;
// Serial rate of the bootloader; a run may replace it.
inline WorkerRate<DEFAULT_BOOTLOADER_BAUDRATE> BOOTLOADER_BAUDRATE;
// Bytes per write request of the programming run.
inline constexpr int BL_WRITE_SIZE = 1024;
// Bytes per read request once the bridge has reported an overrun (the
// computer took its reports too slowly): a reply of 1 KiB fits the bridge's
// 4 KiB host-bound buffer whole, however slowly the computer reads it.
inline constexpr long READ_CHUNK_AFTER_OVERRUN = 1024;
// Entries tried again, beyond the attempts asked for, when the bootloader
// announced itself but did not take the unlock reply (see connect_bootloader).
inline constexpr int LATE_UNLOCK_RETRIES = 2;

// Command codes.
inline constexpr uint8_t CMD_READ_INFO = 0;
inline constexpr uint8_t CMD_READ_FLASH = 1;
inline constexpr uint8_t CMD_READ_FLASH_CRC = 2;
inline constexpr uint8_t CMD_ERASE_FLASH = 3;
inline constexpr uint8_t CMD_WRITE_FLASH = 4;
inline constexpr uint8_t CMD_READ_EEPROM = 5;
inline constexpr uint8_t CMD_RUN_APPLICATION = 8;

inline constexpr int FLASH_BLOCK_SIZE = 64;
inline constexpr int MAX_BLOCKS = 255;          // one-byte block count
inline constexpr long MAX_BYTE_COUNT = 65535;   // 16-bit byte count
inline constexpr long MAX_ADDRESS = 0xFFFFFF;   // 24-bit address field
// Largest erase length whose block count still fits one byte.
inline constexpr long MAX_ERASE_LENGTH = 16319;
// Piece size of a whole-range erase.
inline constexpr long ERASE_PIECE = 8192;

inline constexpr uint16_t SUPPORTED_VERSION_2_2 = 0x0202;
inline constexpr uint16_t SUPPORTED_VERSION_3_1 = 0x0301;
// A bootloader of this version runs a short test sequence when asked for
// its information.
inline constexpr uint16_t TEST_SEQUENCE_VERSION = 0x03FF;

// ---- request payloads (before framing) ------------------------------------
// Pure functions; the callers have checked the ranges.
Bytes request_read_bootloader_information();
Bytes request_read_flash(uint32_t address, uint16_t count);
Bytes request_read_flash_crc(uint32_t address, uint16_t count);
Bytes request_erase_blocks(uint32_t end_address, uint8_t blocks);
Bytes request_write_flash(uint32_t address, uint8_t blocks, const Bytes& data);
Bytes request_read_eeprom(uint16_t address, uint16_t count);
Bytes request_run_application();

// Decodes the 10-byte reply to command 0 (no version check).
BootloaderInfo decode_bootloader_information(const Bytes& reply);

// ---- commands --------------------------------------------------------------
// BootloaderInfo, an error record (unsupported version), or absent.
std::optional<BootloaderInfo> cmd_read_bootloader_information();
// Bytes from `address` (included) to `last_address` (excluded), `max_chunk`
// bytes per request (the whole range when absent). Never absent; a lost chunk
// makes the result shorter. A chunk outside 1..65535 is refused without any
// request (empty result). When the bridge reports an overrun during a
// request larger than READ_CHUNK_AFTER_OVERRUN, the rest of the range (that
// request's bytes included, unless its reply came whole) goes in requests of
// READ_CHUNK_AFTER_OVERRUN.
Bytes cmd_read_flash(long address, long last_address, std::optional<long> max_chunk = {});
// The unchecked reply (CRC bytes of the frame included), an empty sequence
// for a reversed range, or absent.
std::optional<Bytes> cmd_read_flash_crc(long address, long last_address);
// Erases the 64-byte blocks that hold `address` .. `address` + `length`.
bool _erase_blocks(long address, long length);
// Erases `address` .. `address` + `length` in pieces of 8 KiB. A piece that
// fails does not stop the others; true when every piece was acknowledged.
bool cmd_erase_flash(long address, long length);
// Writes `data`, a whole number of 64-byte blocks (at most 255), at `address`.
bool cmd_write_flash(long address, const Bytes& data);
// Reads `length` bytes of data EEPROM, prints the dump and, when `filename`
// is given, writes the same text to that file. The reply payload; absent
// when the unit did not reply or the file could not be written.
std::optional<Bytes> cmd_read_eeprom(long address, long length,
                                     std::optional<std::string> filename = {});
// Leaves the bootloader and starts the application (no reply awaited).
void cmd_run_application();

// The EEPROM dump text of the first `length` bytes of `data` (never more
// than `data` holds): "\n%3x: " every 16 bytes, "%02x " per byte, and every
// "ff" shown as "..".
std::string eeprom_dump_text(const Bytes& data, size_t length);

// ---- bootloader entry ------------------------------------------------------
// Listens for the bootloader's announcement (0.2 s, then `timeout` s) at the
// bootloader rate and answers it with the unlock reply.
// `after_reboot`: the reboot request has just been written. The unit then
// announces itself once, about 2 ms after the request reached it: what
// arrived at the bootloader rate is kept (no flush), and when nothing came
// within AFTER_REBOOT_NUDGE of window 1, a nudge brings the announcement
// back within the same window.
bool _unlock_bootloader(double timeout, bool after_reboot = false);
// Direct attempt for a freshly reset unit, then the reboot request to a
// running application.
bool set_bootloader_mode();
// Entry plus information read, `max_retries` attempts; true when
// `bootloader_info` holds a supported record and the bootloader waits for
// commands. When the last attempt failed because the bootloader announced
// itself but did not take the unlock reply (it came too late: a busy
// computer), and nothing has been erased in this run, the entry is tried
// again, up to LATE_UNLOCK_RETRIES times.
bool connect_bootloader(int max_retries = 3);
// The development loop's entry, the shortest safe way: a unit left waiting
// in its bootloader (`in_bootloader`) is asked for its information at once;
// a running application is asked first to restart into its bootloader (it
// answers the nudge at once, so a unit that is not running it costs
// APPLICATION_NUDGE_WAIT); then connect_bootloader(1).
bool connect_bootloader_for_turn(bool in_bootloader);
// How long the turn's entry waits for the application's answer to the nudge.
inline constexpr double APPLICATION_NUDGE_WAIT = 0.5;

}  // namespace commands
