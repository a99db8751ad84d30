#include "bootloader/protocol/commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "bootloader/protocol/handshake.h"
#include "bootloader/link/msg.h"
#include "bootloader/link/wait_checks.h"
#include "bootloader/protocol/run_events.h"
#include "bootloader/protocol/models.h"
#include "util/clock.h"
#include "util/console.h"

namespace commands {

using kavrin::format;
using kavrin::line;
using kavrin::out;


namespace {

// Reply time-outs (seconds) and tries of the commands.
constexpr double INFO_TIMEOUT = 3.0;
constexpr double READ_FLASH_TIMEOUT = 5.0;
constexpr int READ_FLASH_TRIES = 3;
constexpr double READ_QUIET = 0.1;
constexpr double CRC_TIMEOUT = 3.0;
constexpr double ERASE_TIMEOUT = 3.0;
constexpr int ERASE_TRIES = 5;
constexpr double WRITE_TIMEOUT = 1.0;
constexpr int WRITE_TRIES = 10;
constexpr double WRITE_RETRY_PAUSE = 0.2;
constexpr double EEPROM_TIMEOUT = 2.0;
constexpr long MAX_EEPROM_ADDRESS = 0xFFFF;  // two address bytes

// Entry timings (seconds).
constexpr double FIRST_WINDOW = 0.2;
// After the reboot request: the request's line time (8.3 ms at 4800 baud),
// the unit's 2 ms restart, the announcement and two USB frames, and a host
// timer that ends a wait up to 15.6 ms late, with room to spare.
constexpr double AFTER_REBOOT_NUDGE = 0.05;
constexpr double DIRECT_ATTEMPT_TIMEOUT = 1.2;
constexpr double AFTER_REBOOT_TIMEOUT = 6.0;
constexpr double APPLICATION_WAIT = 10.0;
constexpr double UNLOCK_ANSWER_TIMEOUT = 0.1;
constexpr size_t UNLOCK_ANSWER_MAX = 20;
constexpr double ENTRY_RETRY_PAUSE = 1.0;
// How long the turn's entry waits for an unlocked bootloader's information.
constexpr double BOOTLOADER_PROBE_WAIT = 0.3;
// Before a late reply's entry is tried again: how long what is still coming
// is dropped, at most. The answer to a reply taken late, and the frame that
// followed it, take a few milliseconds on the line; the bootloader's round
// (3 s) must not run out meanwhile.
constexpr double LATE_ANSWER_WAIT = 0.2;
// LATE_UNLOCK_RETRIES (commands.h) is 2: on a busy computer a late reply is
// one late wake-up of the thread that answers, and the next entry's wake-ups
// are late or not independently of it, so two more entries make a unit lost
// to lateness rare (one in 300 runs where one reply in seven is late), while
// a bootloader that never takes the reply costs at most two more entries
// (about 20 s each at most) before the run fails with the usual lines.

// What became of this worker's last unlock reply.
struct UnlockNote {
    // The bootloader did not answer it, or answered with its announcement
    // again: it took the reply for other characters (it came after the
    // bootloader's short window), or took it only later than the answer
    // was awaited (a repeating announcement's window).
    bool not_taken = false;
};
UnlockNote& unlock_note() { return kavrin::worker_state<UnlockNote>(); }

enum class Information { Supported, Unsupported, None };

// Reads the bootloader's information into `bootloader_info`.
Information read_information() {
    bootloader_info() = cmd_read_bootloader_information();
    if (!bootloader_info()) return Information::None;
    if (bootloader_info()->error) {
        run_events::fail(run_events::Cause::UnsupportedBootloader);
        return Information::Unsupported;
    }
    return Information::Supported;
}

void put24(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 16) & 0xFF));
}

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Requests carry 24-bit addresses: a value that does not fit would silently
// address another place of the flash.
bool address_fits(const char* op, long first, long end_exclusive) {
    if (first >= 0 && end_exclusive <= MAX_ADDRESS + 1) return true;
    line(format("%s: Error! Address out of range (0x%06lx..0x%06lx)", op, first, end_exclusive));
    return false;
}

// What is still coming (the rest of a reply that an overrun broke, which
// the bridge hands over slowly; the text that followed a late unlock reply)
// is taken and dropped until the line has been quiet for READ_QUIET, so
// that it cannot pass for the reply to the next request; at most for
// `at_most` seconds (a bootloader that repeats its announcement is never
// quiet).
void discard_pending_input(double at_most) {
    const double give_up = kavrin::now() + at_most;
    while (!msg::read_raw(4096, READ_QUIET).empty() && kavrin::now() < give_up) {
    }
}

// What became of an erase or write the unit never acknowledged: the range,
// the tries and the last answer ("0x000600 0x0400 not written after 10
// tries: no reply."). The reply's first bytes are shown as they came: what
// a unit sends to refuse a request is its own.
std::string not_done_text(const char* what, long address, long length, int tries,
                          const std::optional<Bytes>& last_reply) {
    std::string why;
    if (!msg::is_connected()) {
        why = "the unit is no longer connected";
    } else if (!last_reply || last_reply->empty()) {
        why = "no reply";
    } else {
        std::string bytes;
        for (size_t i = 0; i < std::min<size_t>(last_reply->size(), 4); ++i)
            bytes += format("%s0x%02x", i ? " " : "", (*last_reply)[i]);
        if (last_reply->size() > 4) bytes += " ...";
        why = "the unit answered without acknowledging it (reply " + bytes + ")";
    }
    return format("0x%06lx 0x%04lx %s after %d %s: %s.", address, length, what, tries, tries == 1 ? "try" : "tries",
                  why.c_str());
}

std::string hex_digits(const std::string& s) {
    std::string h;
    for (unsigned char c : s) h += format("%02x", c);
    return h;
}

bool write_text_file(const std::string& filename, const std::string& text) {
    // Written beside the target and moved over it, so a failed write never
    // leaves a half-written dump in place of the earlier one.
    std::filesystem::path target(filename);
    std::filesystem::path temp = target;
    temp += ".tmp";
    {
        std::ofstream f(temp, std::ios::out | std::ios::trunc);
        if (!f) return false;
        f << text;
        f.close();
        if (!f) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

}  // namespace

// ---- request payloads --------------------------------------------------------

Bytes request_read_bootloader_information() { return {CMD_READ_INFO}; }

Bytes request_read_flash(uint32_t address, uint16_t count) {
    Bytes b{CMD_READ_FLASH};
    put24(b, address);
    b.push_back(0);
    put16(b, count);
    return b;
}

Bytes request_read_flash_crc(uint32_t address, uint16_t count) {
    Bytes b{CMD_READ_FLASH_CRC};
    put24(b, address);
    b.push_back(0);
    put16(b, count);
    return b;
}

Bytes request_erase_blocks(uint32_t end_address, uint8_t blocks) {
    Bytes b{CMD_ERASE_FLASH};
    put24(b, end_address);
    b.push_back(0);
    b.push_back(blocks);
    return b;
}

Bytes request_write_flash(uint32_t address, uint8_t blocks, const Bytes& data) {
    Bytes b{CMD_WRITE_FLASH};
    put24(b, address);
    b.push_back(0);
    b.push_back(blocks);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes request_read_eeprom(uint16_t address, uint16_t count) {
    Bytes b{CMD_READ_EEPROM};
    put16(b, address);
    b.push_back(0);
    b.push_back(0);
    put16(b, count);
    return b;
}

Bytes request_run_application() { return {CMD_RUN_APPLICATION}; }

BootloaderInfo decode_bootloader_information(const Bytes& reply) {
    BootloaderInfo info;
    info.bootbytes = get16(reply, 0);
    info.version = get16(reply, 2);
    info.hardwareid = reply[4];
    info.revisionid = reply[5];
    info.deviceid = get16(reply, 6);
    info.reserved1 = get16(reply, 8);
    return info;
}

// ---- commands ---------------------------------------------------------------

std::optional<BootloaderInfo> cmd_read_bootloader_information() {
    out("\ncmd_read_bootloader_information ");
    auto reply = msg::send(request_read_bootloader_information(), INFO_TIMEOUT);
    if (!reply || reply->size() != 10) return std::nullopt;

    BootloaderInfo info = decode_bootloader_information(*reply);
    line(format("\nBootinfo: version=%d.%d", info.version >> 8, info.version & 0xFF));
    line(format("Bootinfo: hardwareID=%d revision=%d", model_number(info.hardwareid), info.revisionid));
    line(format("Bootinfo: deviceid=0x%04x/0x%04x appvector=0x%04x", info.deviceid,
                info.reserved1, info.bootbytes));

    if (info.version == TEST_SEQUENCE_VERSION) {
        line(" === Test seq ===");
        line("\n\n === Read flash 0, 10 ===");
        line(kavrin::sequence_form(cmd_read_flash(0, 10)));
        line("\n\n === Start application ===");
        cmd_run_application();
    }
    if (info.version != SUPPORTED_VERSION_2_2 && info.version != SUPPORTED_VERSION_3_1) {
        line(format("Error! The version of the boot loader is not supported. (version %d.%d; this program "
                    "takes %d.%d and %d.%d)",
                    info.version >> 8, info.version & 0xFF, SUPPORTED_VERSION_2_2 >> 8, SUPPORTED_VERSION_2_2 & 0xFF,
                    SUPPORTED_VERSION_3_1 >> 8, SUPPORTED_VERSION_3_1 & 0xFF));
        BootloaderInfo error_record;
        error_record.error = "Version not supported.";
        return error_record;
    }
    return info;
}

Bytes cmd_read_flash(long address, long last_address, std::optional<long> max_chunk) {
    Bytes result;
    if (last_address < address) {
        line(format("cmd_read_flash: bad args %ld>%ld", address, last_address));
        return result;
    }
    long chunk = max_chunk.value_or(last_address - address);
    if (last_address == address) return result;
    // The count field has 16 bits, and a chunk of 0 would never move on.
    if (chunk < 1 || chunk > MAX_BYTE_COUNT) {
        line(format("cmd_read_flash: Error! Chunk size %ld outside 1..%ld", chunk, MAX_BYTE_COUNT));
        return result;
    }
    if (!address_fits("cmd_read_flash", address, last_address)) return result;

    for (long start = address; start < last_address;) {
        const long requested = chunk;
        bool got = false;
        bool overran = false;
        for (int attempt = 0; attempt < READ_FLASH_TRIES; ++attempt) {
            out(format("cmd_read_flash: 0x%06lx 0x%04lx timeout=%.1f s ", start, requested,
                       READ_FLASH_TIMEOUT));
            const size_t overruns_before = msg::overruns();
            auto reply = msg::send(request_read_flash(static_cast<uint32_t>(start),
                                                      static_cast<uint16_t>(requested)),
                                   READ_FLASH_TIMEOUT);
            overran = msg::overruns() != overruns_before && requested > READ_CHUNK_AFTER_OVERRUN;
            if (reply) {
                result.insert(result.end(), reply->begin(), reply->end());
                got = true;
                break;
            }
            if (!msg::is_connected()) return result;  // nothing more can come
            // A large reply would overrun the bridge again: its bytes go at
            // once in small requests instead.
            if (overran) break;
        }
        if (overran) {
            chunk = READ_CHUNK_AFTER_OVERRUN;
            line(format("cmd_read_flash: The bridge lost bytes (the computer took them too slowly); "
                        "reading on from 0x%06lx in requests of 0x%04lx bytes.",
                        got ? start + requested : start, chunk));
            if (!got) {
                discard_pending_input(READ_FLASH_TIMEOUT);
                continue;
            }
        }
        start += requested;
        run_events::progress(static_cast<size_t>(std::min(start, last_address) - address),
                             static_cast<size_t>(last_address - address));
    }
    return result;
}

std::optional<Bytes> cmd_read_flash_crc(long address, long last_address) {
    if (last_address < address) {
        line(format("ncmd_read_crc: bad args %ld>%ld", address, last_address));
        return Bytes{};
    }
    long length = last_address - address;
    line(format("\ncmd_read_crc: 0x%06lx 0x%04lx", address, length));
    if (length > MAX_BYTE_COUNT) {
        line(format("cmd_read_crc: Error! Length %ld above %ld", length, MAX_BYTE_COUNT));
        return std::nullopt;
    }
    if (!address_fits("cmd_read_crc", address, last_address)) return std::nullopt;
    return msg::send(request_read_flash_crc(static_cast<uint32_t>(address),
                                            static_cast<uint16_t>(length)),
                     CRC_TIMEOUT, /*calccrc=*/false);
}

bool _erase_blocks(long address, long length) {
    out(format("cmd_erase_flash: 0x%06lx 0x%04lx ", address, length));
    if (length > MAX_ERASE_LENGTH) {
        line(format("Error! cmd_erase_flash too long: %ld>%ld", length, MAX_ERASE_LENGTH));
        return false;
    }
    // A negative length would name a garbled block range.
    if (length < 0) {
        line(format("Error! cmd_erase_flash negative length: %ld", length));
        return false;
    }
    long end_address = address + length;
    if (!address_fits("cmd_erase_flash", address, end_address + 1)) return false;
    auto blocks = static_cast<uint8_t>((length >> 6) + 1);
    Bytes request = request_erase_blocks(static_cast<uint32_t>(end_address), blocks);

    run_events::note_erase_sent();
    std::optional<Bytes> reply;
    int tries = 0;
    for (int attempt = 0; attempt < ERASE_TRIES; ++attempt) {
        reply = msg::send(request, ERASE_TIMEOUT);
        ++tries;
        if (reply && !reply->empty() && (*reply)[0] == CMD_ERASE_FLASH) return true;
        // The tries are for lost or garbled frames, not for a unit that is gone.
        if (!msg::is_connected()) break;
    }
    out("cmd_erase_flash: Error! " + not_done_text("not erased", address, length, tries, reply) + "\n");
    return false;
}

bool cmd_erase_flash(long address, long length) {
    const long total = std::max(length, 0L);
    bool all = true;
    while (length > ERASE_PIECE) {
        all = _erase_blocks(address, ERASE_PIECE - 1) && all;
        if (!msg::is_connected()) return false;
        address += ERASE_PIECE;
        length -= ERASE_PIECE;
        run_events::progress(static_cast<size_t>(total - length), static_cast<size_t>(total));
    }
    all = _erase_blocks(address, length) && all;
    run_events::progress(static_cast<size_t>(total), static_cast<size_t>(total));
    return all;
}

bool cmd_write_flash(long address, const Bytes& data) {
    long length = static_cast<long>(data.size());
    out(format("cmd_write_flash: 0x%06lx 0x%04lx ", address, length));
    long blocks = data.empty() ? 0 : ((length - 1) >> 6) + 1;
    if (length != FLASH_BLOCK_SIZE * blocks) {
        line(format("cmd_write_flash: Error! Wrong data length (%ld!=%ld)", length,
                    FLASH_BLOCK_SIZE * blocks));
        return false;
    }
    // The block count field has one byte: more would write the wrong amount.
    if (blocks > MAX_BLOCKS) {
        line(format("cmd_write_flash: Error! Too many blocks (%ld>%d)", blocks, MAX_BLOCKS));
        return false;
    }
    if (!address_fits("cmd_write_flash", address, address + std::max(length, 1L))) return false;
    Bytes request = request_write_flash(static_cast<uint32_t>(address),
                                        static_cast<uint8_t>(blocks), data);

    std::optional<Bytes> reply;
    int tries = 0;
    for (int attempt = 0; attempt < WRITE_TRIES; ++attempt) {
        if (attempt > 0) out(format("cmd_write_flash: Warning, retry %d! ", attempt));
        reply = msg::send(request, WRITE_TIMEOUT);
        ++tries;
        if (reply && !reply->empty() && (*reply)[0] == CMD_WRITE_FLASH) return true;
        if (!msg::is_connected()) break;
        kavrin::sleep(WRITE_RETRY_PAUSE);
    }
    out("cmd_write_flash: Error! " + not_done_text("not written", address, length, tries, reply) + "\n");
    return false;
}

std::string eeprom_dump_text(const Bytes& data, size_t length) {
    size_t n = std::min(length, data.size());
    std::string text;
    text.reserve(n * 3 + (n / 16 + 1) * 6);
    for (size_t i = 0; i < n; ++i) {
        if (i % 16 == 0) text += format("\n%3zx: ", i);
        text += format("%02x ", data[i]);
    }
    // Erased cells (0xFF) stand out as "..".
    for (size_t pos = text.find("ff"); pos != std::string::npos; pos = text.find("ff", pos + 2)) {
        text.replace(pos, 2, "..");
    }
    return text;
}

std::optional<Bytes> cmd_read_eeprom(long address, long length, std::optional<std::string> filename) {
    out(format("cmd_read_eeprom: 0x%06lx 0x%04lx timeout=%.1f s ", address, length, EEPROM_TIMEOUT));
    if (address < 0 || address > MAX_EEPROM_ADDRESS || length < 0 || length > MAX_BYTE_COUNT) {
        line(format("cmd_read_eeprom: Error! Range outside 0..0x%04lx", MAX_EEPROM_ADDRESS));
        return std::nullopt;
    }
    auto reply = msg::send(request_read_eeprom(static_cast<uint16_t>(address),
                                               static_cast<uint16_t>(length)),
                           EEPROM_TIMEOUT);
    if (!reply) return std::nullopt;

    std::string text = eeprom_dump_text(*reply, static_cast<size_t>(length));
    line(text);
    if (reply->size() < static_cast<size_t>(length)) {
        line(format("cmd_read_eeprom: Warning! The unit sent only %zu of %ld bytes.", reply->size(),
                    length));
    }
    if (filename && !write_text_file(*filename, text)) {
        line(format("cmd_read_eeprom: Error! Could not write %s", filename->c_str()));
        return std::nullopt;
    }
    return reply;
}

void cmd_run_application() {
    line("\ncmd_run_application");
    msg::send(request_run_application(), INFO_TIMEOUT, true, /*get_reply=*/false);
}

// ---- bootloader entry --------------------------------------------------------

bool _unlock_bootloader(double timeout, bool after_reboot) {
    const std::string announcement(handshake::BOOTLOADER_ANNOUNCEMENT);
    const std::string nudge(1, handshake::NUDGE);

    line(format("\nTrying to unlock the boot loader... (timeout=%.2f)", timeout));
    msg::set_baudrate(BOOTLOADER_BAUDRATE);
    // After the reboot request the one announcement may already be in:
    // keep it. The application's text before it at the old rate is skipped
    // by the wait as any other text.
    if (!after_reboot) msg::flush_comport();
    double start = kavrin::now();

    for (int window = 0; window < 2; ++window) {
        double window_length = window * (timeout - FIRST_WINDOW) + FIRST_WINDOW;
        std::string announced;
        bool seen;
        if (window == 0 && after_reboot) {
            // The announcement went by while the host's rate switch was
            // still on its way (a late timer): the nudge brings it back.
            seen = msg::wait_for(announcement, AFTER_REBOOT_NUDGE, &announced);
            if (!seen) {
                line("\nset_bootloader_mode: no announcement yet - sending \"x\"");
                msg::write_raw(nudge);
                seen = msg::wait_for(announcement, window_length - (kavrin::now() - start), &announced);
            }
        } else {
            seen = msg::wait_for(announcement, window_length, &announced);
        }
        if (!seen) {
            if (window == 0) {
                line("\ntrying again 2 - sending \"x\"");
                msg::write_raw(nudge);
            }
            continue;
        }
        // The bootloader only stays when the reply follows at once: the
        // announcement is shown once the reply is written.
        msg::write_raw(std::string(handshake::UNLOCK_REPLY));
        kavrin::out(announced);
        line(format("\nset_bootloader_mode: Restart took: %.2f", kavrin::now() - start));
        std::string got = msg::read_raw(UNLOCK_ANSWER_MAX, UNLOCK_ANSWER_TIMEOUT);
        unlock_note().not_taken = got.empty() || got.find(announcement) != std::string::npos;
        line("set_bootloader_mode: got:  " + hex_digits(got));
        // The console's own rule for the unit's bytes (util/console.h).
        if (kavrin::console_can_show(std::string_view(got))) {
            line(format("set_bootloader_mode: len=%zu got: ", got.size()) + got);
        } else {
            line("set_bootloader_mode: got illegal char.");
        }
        if (!got.empty()) return true;
        line("\ntrying again 1 - sending \"x\"");
        msg::write_raw(nudge);
    }

    msg::set_baudrate(APPLICATION_BAUDRATE);
    line("\nTrying to unlock the boot loader... failed.");
    return false;
}

bool set_bootloader_mode() {
    line("\nTrying to break the application and go into bootloader mode.");
    if (_unlock_bootloader(DIRECT_ATTEMPT_TIMEOUT)) return true;

    msg::set_baudrate(APPLICATION_BAUDRATE);
    line("\nWaiting 10 s for application boot cmd.");
    msg::write_raw(std::string(1, handshake::NUDGE));
    if (msg::wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT), APPLICATION_WAIT)) {
        msg::write_raw(std::string(handshake::REBOOT_REQUEST));
        if (_unlock_bootloader(AFTER_REBOOT_TIMEOUT, /*after_reboot=*/true)) return true;
    }
    line("\nset_bootloader_mode: Error! Failed entering bootloader mode.");
    msg::set_baudrate(BOOTLOADER_BAUDRATE);
    return false;
}

bool connect_bootloader(int max_retries) {
    int late_retries = 0;
    bool ask_first = false;
    for (int attempt = 0; attempt < max_retries + late_retries; ++attempt) {
        if (attempt > 0 && !msg::is_connected()) break;
        Information information = Information::None;
        if (ask_first) {
            // A late reply may still have been taken, its answer arriving
            // after the wait for it: an unlocked bootloader answers this,
            // one still locked only announces itself again.
            ask_first = false;
            discard_pending_input(LATE_ANSWER_WAIT);
            information = read_information();
        }
        if (information == Information::None) {
            unlock_note() = UnlockNote{};
            if (set_bootloader_mode()) {
                information = read_information();
            } else {
                msg::pause(ENTRY_RETRY_PAUSE);
            }
        }
        if (information != Information::None) return information == Information::Supported;

        const bool last = attempt + 1 == max_retries + late_retries;
        if (last && unlock_note().not_taken && late_retries < LATE_UNLOCK_RETRIES && msg::is_connected()) {
            // The unit is there and in its bootloader; only the reply was
            // late. Once the flash has been erased, the entry is what the
            // caller asked for and no more.
            if (run_events::erase_sent()) {
                line("connect_bootloader: The boot loader did not take the unlock reply; the unit's flash was "
                     "erased in this run, so the entry is not tried again.");
            } else {
                ++late_retries;
                ask_first = true;
                line(format("connect_bootloader: The unlock reply came too late for the boot loader; "
                            "trying the entry again (%d of %d).",
                            late_retries, LATE_UNLOCK_RETRIES));
            }
        }
    }
    line("connect_bootloader: ERROR! Failed connecting to the boot loader.");
    run_events::fail(run_events::Cause::NoBootloader);
    return false;
}

bool connect_bootloader_for_turn(bool in_bootloader) {
    if (in_bootloader) {
        // An unlocked bootloader does not announce itself again; it answers
        // frames. A short wait: one that is there answers within
        // milliseconds.
        msg::set_baudrate(BOOTLOADER_BAUDRATE);
        msg::flush_comport();
        auto reply = msg::send(request_read_bootloader_information(), BOOTLOADER_PROBE_WAIT);
        if (reply && reply->size() == 10) return read_information() == Information::Supported;
    }
    line("\nAsking the application to restart into its boot loader.");
    msg::set_baudrate(APPLICATION_BAUDRATE);
    msg::flush_comport();
    msg::write_raw(std::string(1, handshake::NUDGE));
    if (msg::wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT), APPLICATION_NUDGE_WAIT)) {
        unlock_note() = UnlockNote{};
        msg::write_raw(std::string(handshake::REBOOT_REQUEST));
        if (_unlock_bootloader(AFTER_REBOOT_TIMEOUT, /*after_reboot=*/true)) {
            const Information information = read_information();
            if (information != Information::None) return information == Information::Supported;
        }
    }
    // Not running, hung, or its restart went wrong: the usual entry.
    return connect_bootloader(1);
}

}  // namespace commands
