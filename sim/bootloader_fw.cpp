/*
 * Simulates the unit's bootloader as a state machine driven by received bytes and by the clock,
 * working on the flash and EEPROM that the board object owns. While locked, poll() sends
 * announcements and ends the listening round, and receive() matches bytes against the unlock
 * reply. Once unlocked, the timers stop and bytes are gathered into frames, whose checked payload
 * goes to serve(), which changes or reads the memory and answers through reply(). reset() starts
 * the cycle again and has to run before the first poll() or receive().
 */
#include "sim/bootloader_fw.h"

#include <algorithm>

#include "bootloader/protocol/handshake.h"

namespace kavrin::sim {
namespace {

// Frame control bytes as the bootloader knows them.
constexpr uint8_t STX = 0x0F;
constexpr uint8_t ETX = 0x04;
constexpr uint8_t DLE = 0x05;
// Largest request: 6 header bytes, 255 blocks, 2 CRC bytes; anything longer
// is line noise and dropped.
constexpr size_t MAX_FRAME = 6 + 255 * 64 + 2;
constexpr uint32_t FLASH_END = 0x10000;
constexpr uint32_t BLOCK = 64;

// Low byte first, like get16 and put16. There is no bounds check here, so serve() tests the
// payload length before it calls either getter.
uint32_t get24(const Bytes& p, size_t at) {
    return static_cast<uint32_t>(p[at] | (p[at + 1] << 8) | (p[at + 2] << 16));
}
uint16_t get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Bytes of the flash from `address` on, at most `count`, never past its end.
Bytes flash_range(const FlatMemory& flash, uint32_t address, uint32_t count) {
    // A range that runs over the end is cut short: address 0xFFF0 with count 64 gives 16 bytes.
    // Counts have at most 16 bits, so the sum below cannot wrap.
    if (address >= FLASH_END) return {};
    uint32_t end = std::min<uint32_t>(FLASH_END, address + count);
    return Bytes(flash.begin() + address, flash.begin() + end);
}

}  // namespace

// Works from the top bit down, starting at 0, so an empty range gives 0 and the single byte 0x01
// gives 0x1021.
uint16_t crc16_xmodem(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// The CRC covers the payload before escaping, and its own two bytes are escaped like the rest.
// Payload 05 has CRC 0x50A5 and becomes 0F 05 05 A5 50 04.
Bytes encode_frame(const Bytes& payload) {
    Bytes body = payload;
    put16(body, crc16_xmodem(payload.data(), payload.size()));
    Bytes frame{STX};
    for (uint8_t b : body) {
        if (b == STX || b == ETX || b == DLE) frame.push_back(DLE);
        frame.push_back(b);
    }
    frame.push_back(ETX);
    return frame;
}

UnitMemory factory_memory(const UnitConfig& config) {
    UnitMemory m;
    m.flash.fill(0xFF);
    uint32_t x = 0x5047u;
    // The fixed seed makes the content the same on each run. The loop stops two bytes early to
    // leave room for the version.
    for (uint32_t a = 0; a < BOOT_AREA_END - 2; ++a) {
        x = x * 1103515245u + 12345u;
        m.flash[a] = static_cast<uint8_t>(x >> 16);
    }
    m.flash[BOOT_AREA_END - 2] = static_cast<uint8_t>(config.bootloader_version & 0xFF);
    m.flash[BOOT_AREA_END - 1] = static_cast<uint8_t>(config.bootloader_version >> 8);
    if (config.application_installed) {
        for (uint32_t a = BOOT_AREA_END; a < 0x4000; ++a) {
            m.flash[a] = static_cast<uint8_t>((a * 7 + (a >> 8)) & 0xFF);
        }
        // A goto into the application's main loop at its reset vector.
        m.flash[0x0600] = 0xEF;
        m.flash[0x0601] = 0x10;
        m.flash[0x0602] = 0xF0;
        m.flash[0x0603] = 0x00;
    }
    for (size_t i = 0; i < 64; ++i) m.eeprom[i] = static_cast<uint8_t>((i * 29 + 7) & 0xFF);
    return m;
}

// One programmed byte of the four is enough. Erasing the block at 0x0600 therefore makes the
// application count as absent, both when a listening round ends and for command 8.
bool application_present(const FlatMemory& flash) {
    for (uint32_t a = BOOT_AREA_END; a < BOOT_AREA_END + 4; ++a) {
        if (flash[a] != 0xFF) return true;
    }
    return false;
}

// ---- handshake ------------------------------------------------------------------

void BootloaderFw::reset(double now) {
    unlocked_ = false;
    round_start_ = now;
    // The announcement itself is left to the next poll(), which finds it due at once.
    next_announce_ = now;
    tail_.clear();
    // A negative time means nothing has been announced yet, so no byte can open the unlock reply.
    announcement_end_ = -1;
    last_reply_byte_ = -1;
    in_frame_ = false;
    escaped_ = false;
    frame_.clear();
    board_.event("bootloader started");
}

void BootloaderFw::announce(double) {
    announcement_end_ = board_.transmit(std::string(handshake::BOOTLOADER_ANNOUNCEMENT));
}

void BootloaderFw::heard_other(double now) {
    // A character that is not the unlock reply: the bootloader announces
    // itself again (the repeating one announces anyway).
    if (!board_.repeating_announcement()) announce(now);
}

double BootloaderFw::poll(double now) {
    if (unlocked_) return std::numeric_limits<double>::infinity();
    // With a reset at 0 and no application, the round ends at 3.0, a new one starts there, and the
    // same call goes on to announce, because the next announcement was set for 3.0 too.
    if (now >= round_start_ + ANNOUNCE_DURATION) {
        if (application_present(board_.memory().flash)) {
            board_.start_application();
            return std::numeric_limits<double>::infinity();
        }
        round_start_ = now;  // nothing to start: keep announcing
    }
    if (now >= next_announce_) {
        announce(now);
        if (board_.repeating_announcement()) {
            // Keeps the 50 ms pace but drops announcements that were missed: due at 1.00 and
            // polled at 1.01, the next is at 1.05; polled at 1.20, it is at 1.25.
            next_announce_ = std::max(next_announce_ + ANNOUNCE_PERIOD, now);
            if (next_announce_ <= now) next_announce_ = now + ANNOUNCE_PERIOD;
        } else {
            // Once per round; a character heard brings it back.
            next_announce_ = round_start_ + ANNOUNCE_DURATION;
        }
    }
    // The end of the round is included so that the caller comes back in time to start the
    // application.
    return std::min(next_announce_, round_start_ + ANNOUNCE_DURATION);
}

void BootloaderFw::receive(uint8_t byte, double now) {
    if (unlocked_) {
        take_frame_byte(byte, now);
        return;
    }
    const std::string_view reply = handshake::UNLOCK_REPLY;
    if (board_.unlock_anywhere()) {
        tail_.push_back(static_cast<char>(byte));
        // A sliding window as long as the reply finds it at any offset in the stream.
        if (tail_.size() > reply.size()) tail_.erase(0, tail_.size() - reply.size());
        if (tail_ != reply) {
            if (reply.find(static_cast<char>(byte)) == std::string_view::npos) heard_other(now);
            return;
        }
    } else {
        // The bootloader listens only right after an announcement, and
        // then only for a reply that comes byte after byte.
        const bool follows = !tail_.empty() && now - last_reply_byte_ <= UNLOCK_WINDOW;
        // A gap longer than the window drops what was matched so far, and this byte must then open
        // the reply anew.
        if (!follows) tail_.clear();
        // The lower bound rejects bytes that arrive while the announcement is still being sent,
        // since its end time can lie ahead of now.
        const bool opens = announcement_end_ >= 0 && now >= announcement_end_ &&
                           now - announcement_end_ <= UNLOCK_WINDOW;
        if (tail_.empty() && !opens) {
            heard_other(now);
            return;
        }
        tail_.push_back(static_cast<char>(byte));
        last_reply_byte_ = now;
        if (reply.substr(0, tail_.size()) != tail_) {
            // A stray byte; it may itself begin the reply.
            tail_.clear();
            // Restarting the match needs an open window just as a first byte does;
            // last_reply_byte_ already holds this byte's time.
            if (opens && static_cast<char>(byte) == reply[0]) {
                tail_.push_back(reply[0]);
            } else {
                heard_other(now);
            }
            return;
        }
        if (tail_.size() < reply.size()) return;
    }
    tail_.clear();
    // The matched text is already cleared and unlocked_ stays false, so announcing goes on and the
    // host must send the whole reply again.
    if (board_.ignore_unlock()) {
        board_.event("unlock ignored");
        return;
    }
    unlocked_ = true;
    board_.transmit(std::string(handshake::UNLOCK_ANSWER));
    board_.event("unlocked");
}

// ---- frames ---------------------------------------------------------------------

void BootloaderFw::take_frame_byte(uint8_t byte, double now) {
    if (!in_frame_) {
        // Between frames only a start byte matters.
        if (byte == STX) {
            in_frame_ = true;
            escaped_ = false;
            frame_.clear();
        }
        return;
    }
    if (escaped_) {
        // An escaped byte is data whatever its value: 05 04 inside a frame adds 04 and does not
        // end it.
        frame_.push_back(byte);
        escaped_ = false;
    } else if (byte == DLE) {
        escaped_ = true;
    } else if (byte == ETX) {
        in_frame_ = false;
        handle_frame(now);
        return;
    } else if (byte == STX) {
        frame_.clear();  // a new frame begins; the broken one is dropped
    } else {
        frame_.push_back(byte);
    }
    // The limit counts bytes after unescaping. Once a frame is dropped, the rest of it is ignored
    // until the next start byte.
    if (frame_.size() > MAX_FRAME) {
        in_frame_ = false;
        frame_.clear();
    }
}

void BootloaderFw::handle_frame(double now) {
    // Two CRC bytes and at least one payload byte are required, which lets serve() read the
    // request code without a check.
    if (frame_.size() < 3) return;
    size_t n = frame_.size() - 2;
    uint16_t crc = crc16_xmodem(frame_.data(), n);
    if (crc != get16(frame_, n)) {
        board_.event("bad crc");
        return;
    }
    Bytes payload(frame_.begin(), frame_.begin() + static_cast<long>(n));
    serve(payload, now);
}

void BootloaderFw::reply(const Bytes& payload) {
    std::string text;
    for (uint8_t b : encode_frame(payload)) text.push_back(static_cast<char>(b));
    board_.transmit(text);
}

// ---- requests -------------------------------------------------------------------

void BootloaderFw::serve(const Bytes& p, double now) {
    // The order matters: decode, apply the bootloader's own rules, ask the board for a fault, do
    // the flash work, then answer. Each way out records the request exactly once, with its outcome
    // set beforehand.
    Request r;
    r.code = p[0];
    r.time = now;
    bool well_formed = false;
    switch (r.code) {
        case 0:
        case 8:
            well_formed = p.size() == 1;
            break;
        case 1:
        case 2:
            // The address is in bytes 1 to 3 and the count in bytes 5 and 6; byte 4 is not looked
            // at. 01 00 06 00 00 40 00 reads 64 bytes from 0x0600.
            well_formed = p.size() == 7;
            if (well_formed) {
                r.address = get24(p, 1);
                r.count = get16(p, 5);
            }
            break;
        case 3:
            well_formed = p.size() == 6;
            if (well_formed) {
                r.address = get24(p, 1);
                r.count = p[5];
            }
            break;
        case 4:
            well_formed = p.size() >= 6;
            if (well_formed) {
                r.address = get24(p, 1);
                r.count = p[5];
                r.data_length = p.size() - 6;
            }
            break;
        case 5:
            well_formed = p.size() == 7;
            if (well_formed) {
                r.address = get16(p, 1);
                r.count = get16(p, 5);
            }
            break;
        default:
            break;
    }
    // Leaves before on_request(), so a malformed request is never offered to the board for a
    // fault.
    if (!well_formed) {
        r.outcome = "malformed";
        board_.record(r);
        return;
    }

    // The bootloader's own rules come first: its area is never touched.
    bool refuse = false;
    UnitMemory& mem = board_.memory();
    std::vector<uint32_t> blocks;  // block starts, in the order they are done
    if (r.code == 3 && r.count > 0) {
        // End address 0x0A3F with count 2 gives blocks 0x0A00 and 0x09C0; end address 0x0600 with
        // count 2 reaches 0x05C0 and is refused. Signed 64-bit values are needed because the
        // lowest block can fall below zero.
        int64_t top = r.address & ~(BLOCK - 1);
        int64_t lowest = top - static_cast<int64_t>(r.count - 1) * BLOCK;
        refuse = lowest < BOOT_AREA_END;
        for (int64_t b = top; !refuse && b >= lowest; b -= BLOCK) {
            if (b < FLASH_END) blocks.push_back(static_cast<uint32_t>(b));
        }
    } else if (r.code == 4) {
        // The data must fill the blocks exactly. A count of 0 without data at an aligned address
        // passes and is acknowledged without any flash work.
        refuse = r.data_length != r.count * BLOCK || r.address % BLOCK != 0 ||
                 (r.count > 0 && r.address < BOOT_AREA_END);
        for (uint32_t k = 0; !refuse && k < r.count; ++k) {
            uint32_t b = r.address + k * BLOCK;
            if (b < FLASH_END) blocks.push_back(b);
        }
    }

    FaultAction action = board_.on_request(r);
    if (action.kind == FaultAction::Kind::Refuse) refuse = true;
    // Tested before the other fault kinds, so a request that breaks the rules gets its NAK even
    // when the board asked for a dropped or delayed reply.
    if (refuse) {
        r.outcome = "refused";
        board_.record(r);
        reply({NAK, r.code});
        return;
    }

    // Flash work, block by block (erase and write), so a power loss can
    // strike in the middle.
    size_t stop_after = blocks.size();
    bool unplug = action.kind == FaultAction::Kind::Unplug;
    // Negative values are raised to 0 before the cast, which would otherwise make them huge; a
    // value above the number of blocks means all of them.
    if (unplug) stop_after = std::min(blocks.size(), static_cast<size_t>(std::max(0, action.blocks_done)));
    for (size_t i = 0; i < stop_after && board_.powered(); ++i) {
        uint32_t b = blocks[i];
        if (r.code == 3) {
            board_.flash_busy(board_.typical_flash_times() ? TYPICAL_ERASE_TIME_PER_BLOCK : ERASE_TIME_PER_BLOCK);
            // Power can go during the wait, and the block then keeps its old content.
            if (!board_.powered()) break;
            std::fill(mem.flash.begin() + b, mem.flash.begin() + b + BLOCK, 0xFF);
        } else {
            board_.flash_busy(board_.typical_flash_times() ? TYPICAL_WRITE_TIME_PER_BLOCK : WRITE_TIME_PER_BLOCK);
            if (!board_.powered()) break;
            size_t off = (b - r.address);
            // A cell holding 0xF0 written with 0x3C becomes 0x30, so a block must be erased first
            // to take arbitrary data.
            for (uint32_t j = 0; j < BLOCK; ++j) mem.flash[b + j] &= p[6 + off + j];
        }
    }
    if (unplug) {
        r.outcome = "unplugged";
        board_.record(r);
        board_.lose_power();
        return;
    }
    // Here the power went for another reason during the flash work, so lose_power() is not called.
    if (!board_.powered()) {
        r.outcome = "unplugged";
        board_.record(r);
        return;
    }

    Bytes answer;
    const UnitConfig& cfg = board_.unit_config();
    switch (r.code) {
        case 0:
            // Ten bytes in a fixed order; the default configuration gives 00 06 02 02 2F 01 C0 61
            // 00 00.
            put16(answer, cfg.bootbytes);
            put16(answer, cfg.bootloader_version);
            answer.push_back(cfg.hardware_id);
            answer.push_back(cfg.revision);
            put16(answer, cfg.device_id);
            put16(answer, cfg.reserved1);
            break;
        case 1:
            answer = flash_range(mem.flash, r.address, r.count);
            break;
        case 2: {
            Bytes range = flash_range(mem.flash, r.address, r.count);
            // The processor is busy computing; it answers when done.
            board_.flash_busy(CRC_TIME_PER_BYTE * static_cast<double>(range.size()));
            put16(answer, crc16_xmodem(range.data(), range.size()));
            break;
        }
        case 3:
        case 4:
            answer = {r.code};
            break;
        case 5:
            // Reads stop at the end of the EEPROM: address 1020 with count 16 gives 4 bytes, and a
            // start beyond the end gives an empty answer.
            if (r.address < mem.eeprom.size()) {
                size_t end = std::min<size_t>(mem.eeprom.size(), r.address + r.count);
                answer.assign(mem.eeprom.begin() + r.address, mem.eeprom.begin() + static_cast<long>(end));
            }
            break;
        case 8:
            // Command 8 sends no reply, so the drop and delay faults below do not apply to it. The
            // reset() path also locks the bootloader again.
            r.outcome = "served";
            board_.record(r);
            if (application_present(mem.flash)) {
                board_.start_application();
            } else {
                reset(now);  // nothing to run: the part restarts into the bootloader
            }
            return;
        default:
            break;
    }

    // By now the flash work is done, so a dropped or delayed reply leaves the memory changed all
    // the same.
    switch (action.kind) {
        case FaultAction::Kind::DropReply:
            r.outcome = "dropped";
            board_.record(r);
            return;
        case FaultAction::Kind::DelayReply:
            r.outcome = "delayed";
            board_.record(r);
            board_.wait(action.delay);
            // Power may have gone during the wait, and then nothing is sent, although the request
            // is already recorded as delayed.
            if (board_.powered()) reply(answer);
            return;
        default:
            r.outcome = "served";
            board_.record(r);
            reply(answer);
            return;
    }
}

}  // namespace kavrin::sim
