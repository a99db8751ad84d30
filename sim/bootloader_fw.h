#pragma once
// The virtual unit's serial bootloader: announces itself after a reset,
// stays when the unlock reply follows, then serves one framed request at a
// time on the unit's 64 KiB program flash and its data EEPROM.
//
// Timing (clock seconds):
// - After a reset it announces itself once, and again each time it hears a
//   character that is not part of the unlock reply (the host's nudge "x"
//   brings a missed announcement back). It listens so for 3 s, long enough
//   for a host that has just found the bridge (0.5 s pause, ~0.3..3 s claim)
//   to nudge it. Then it starts the application when one is installed (the
//   application's reset vector at 0x0600 is not blank); without one it
//   announces again and listens for another 3 s. How often the real
//   firmware announces is not known: once plus once per character heard is
//   the stricter reading that the host's nudge before its second window
//   suggests. Leniently (repeating_announcement) it repeats its
//   announcement every 50 ms of the 3 s.
// - After each announcement it listens for the unlock reply for
//   UNLOCK_WINDOW: the reply counts only when its first byte arrives within
//   that time after the announcement's last byte, and each further byte
//   within that time after the one before (the reply "follows at once").
//   How long the real firmware polls is not known; 20 ms is the stricter
//   reading: a host that answers as soon as it has read the announcement
//   needs about 3 ms (two USB frames and the reply's line time), and the
//   window stays well inside the 50 ms period. Strict by default; a test can
//   let the reply count anywhere in the period (the lenient reading).
// - The unlock reply is answered at once with "OK"; from then on the
//   bootloader waits for frames without any time limit, until command 8 or a
//   reset.
// - Flash: a PIC18 of this size (64 KiB, 64-byte rows) erases a row and
//   writes a row in its self-timed erase/write cycle (the PIC18(L)F4xK22
//   data sheet, parameter D133A TIW: 2.8 ms typical). The data sheet gives
//   no longest time for it; 4.0 ms per row is the stricter reading used by
//   default (typical_flash_times: 2.8 ms). The processor stalls meanwhile
//   and hears nothing but the two bytes its receiver holds.
// Flash rules:
// - Erase clears whole 64-byte blocks to 0xFF, from the block that holds the
//   given end address downward, `count` blocks. Blocks at or above 0x10000
//   do not exist on this part and are skipped.
// - Write takes whole, 64-byte aligned blocks and ANDs the data into the
//   cells (flash only clears bits when written).
// - The bootloader never lets a request touch its own area 0x0000..0x05FF:
//   an erase or write that reaches into it is refused whole with a non-ack
//   reply (NAK, code) and changes nothing, as is a misaligned or malformed
//   write. A frame with a bad CRC, or a request of unknown code or wrong
//   length, gets no reply at all.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bootloader/image/image.h"
#include "util/bytes.h"

namespace kavrin::sim {

inline constexpr uint32_t BOOT_AREA_END = 0x0600;     // first application address
inline constexpr size_t EEPROM_SIZE = 1024;
inline constexpr int UNIT_BOOTLOADER_BAUDRATE = 250000;
inline constexpr double ANNOUNCE_PERIOD = 0.05;
inline constexpr double ANNOUNCE_DURATION = 3.0;
inline constexpr double UNLOCK_WINDOW = 0.020;
// The longest row times (the default) and the typical ones.
inline constexpr double ERASE_TIME_PER_BLOCK = 0.0040;
inline constexpr double WRITE_TIME_PER_BLOCK = 0.0040;
inline constexpr double TYPICAL_ERASE_TIME_PER_BLOCK = 0.0028;
inline constexpr double TYPICAL_WRITE_TIME_PER_BLOCK = 0.0028;
// The CRC request: the bootloader reads the range and runs a bitwise
// CRC-16 over it, about 60 instruction cycles a byte on a 16 MIPS PIC18
// (3.75 us); 4 us a byte is the stricter reading.
inline constexpr double CRC_TIME_PER_BYTE = 4e-6;
inline constexpr uint8_t NAK = 0x15;  // first byte of a refusal: NAK, code

// What makes one virtual unit differ from the next.
struct UnitConfig {
    uint16_t bootloader_version = 0x0202;  // 2.2
    uint8_t hardware_id = 47;              // model 5047
    uint8_t revision = 1;
    uint16_t device_id = 0x61C0;
    uint16_t reserved1 = 0x0000;
    uint16_t bootbytes = 0x0600;           // the application vector it reports
    bool application_installed = true;     // flash starts with an application
    // The application's serial rate; 0: 115200 for model 5047, else 4800.
    int application_baudrate = 0;

    int app_baudrate() const {
        if (application_baudrate > 0) return application_baudrate;
        return hardware_id == 47 ? 115200 : 4800;
    }
};

struct UnitMemory {
    FlatMemory flash{};
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(EEPROM_SIZE, 0xFF);
};

// The factory content: a deterministic bootloader image whose last two bytes
// are its version (low byte, high byte), and, when installed, an application
// in 0x0600..0x3FFF; the rest erased. The EEPROM holds 64 bytes of settings,
// the rest erased.
UnitMemory factory_memory(const UnitConfig& config);
// True when the application's reset vector (0x0600..0x0603) is programmed.
bool application_present(const FlatMemory& flash);

// One request the bootloader took, decoded.
struct Request {
    uint8_t code = 0;
    uint32_t address = 0;     // start address; for an erase the end address
    uint32_t count = 0;       // bytes (1, 2, 5) or blocks (3, 4)
    size_t data_length = 0;   // data bytes of a write
    std::string outcome;      // served, refused, dropped, delayed, unplugged, malformed
    double time = 0;          // unit clock when it arrived
};

// What a fault makes of one request.
struct FaultAction {
    enum class Kind { Serve, DropReply, DelayReply, Refuse, Unplug };
    Kind kind = Kind::Serve;
    double delay = 0;       // DelayReply
    int blocks_done = 0;    // Unplug: blocks erased or written before the power goes
};

// The board around the bootloader: serial line, power, faults and record.
class BootloaderBoard {
public:
    virtual ~BootloaderBoard() = default;
    virtual UnitMemory& memory() = 0;
    virtual const UnitConfig& unit_config() const = 0;
    // Sends bytes on TX at the current UART rate; returns the clock time
    // the last one has left.
    virtual double transmit(const std::string& bytes) = 0;
    virtual bool powered() const = 0;
    // Flash timing in paced mode; returns at once otherwise.
    virtual void flash_busy(double seconds) = 0;
    // Waits on the unit's clock whatever the mode (a delayed reply).
    virtual void wait(double seconds) = 0;
    virtual FaultAction on_request(const Request& request) = 0;
    // The power goes now (the unplug fault).
    virtual void lose_power() = 0;
    virtual void record(const Request& request) = 0;
    virtual void event(const std::string& what) = 0;
    // True when the unlock reply is to go unheard this time (fault).
    virtual bool ignore_unlock() = 0;
    // The lenient reading: the unlock reply counts anywhere in the period.
    virtual bool unlock_anywhere() const = 0;
    // Leniently the announcement repeats every ANNOUNCE_PERIOD.
    virtual bool repeating_announcement() const = 0;
    // Leniently the flash takes its typical row times.
    virtual bool typical_flash_times() const = 0;
    virtual void start_application() = 0;
};

class BootloaderFw {
public:
    explicit BootloaderFw(BootloaderBoard& board) : board_(board) {}

    void reset(double now);
    void receive(uint8_t byte, double now);
    // Runs the timers; returns the clock time of the next timer (infinity
    // when none).
    double poll(double now);
    bool unlocked() const { return unlocked_; }

private:
    void announce(double now);
    void heard_other(double now);
    void take_frame_byte(uint8_t byte, double now);
    void handle_frame(double now);
    void serve(const Bytes& payload, double now);
    void reply(const Bytes& payload);

    BootloaderBoard& board_;
    bool unlocked_ = false;
    double round_start_ = 0;
    double next_announce_ = 0;
    std::string tail_;  // last characters heard while announcing
    double announcement_end_ = -1;  // when the last announcement's last byte left
    double last_reply_byte_ = -1;   // arrival of the reply's latest byte
    // Frame gathering.
    bool in_frame_ = false;
    bool escaped_ = false;
    Bytes frame_;
};

// CRC-16/XMODEM as the bootloader computes it over a frame's payload.
uint16_t crc16_xmodem(const uint8_t* data, size_t length);
// A frame around `payload`: STX, escaped payload and CRC (low byte first), ETX.
Bytes encode_frame(const Bytes& payload);

}  // namespace kavrin::sim
