#include "sim/run_bound.h"

#include "bootloader/protocol/commands.h"
#include "bootloader/link/msg.h"

namespace kavrin::bench {
namespace {

using sim::Request;

size_t framed(const Bytes& payload) { return msg::_create_frame(payload).size(); }

// Bytes that crossed the serial line for the requests the unit served, each
// request and its reply framed as on the wire.
size_t line_bytes(const std::vector<Request>& requests, const FlatMemory& flash, const FlatMemory& image) {
    // Handshake: announcement, unlock reply and the bootloader's answer.
    size_t bytes = 5 + 5 + 2;
    for (const auto& r : requests) {
        switch (r.code) {
            case commands::CMD_READ_INFO:
                bytes += framed(commands::request_read_bootloader_information()) + framed(Bytes(10, 0));
                break;
            case commands::CMD_READ_FLASH: {
                bytes += framed(commands::request_read_flash(r.address, static_cast<uint16_t>(r.count)));
                Bytes reply;
                for (uint32_t a = r.address; a < r.address + r.count; ++a)
                    reply.push_back(a < flash.size() ? flash[a] : 0xFF);
                bytes += framed(reply);
                break;
            }
            case commands::CMD_ERASE_FLASH:
                bytes += framed(commands::request_erase_blocks(r.address, static_cast<uint8_t>(r.count))) +
                         framed(Bytes{3});
                break;
            case commands::CMD_WRITE_FLASH: {
                Bytes data(image.begin() + r.address, image.begin() + r.address + r.data_length);
                bytes += framed(commands::request_write_flash(r.address, static_cast<uint8_t>(r.count), data)) +
                         framed(Bytes{4});
                break;
            }
            case commands::CMD_RUN_APPLICATION:
                bytes += framed(commands::request_run_application());
                break;
            default:
                break;
        }
    }
    return bytes;
}

size_t flash_blocks(const std::vector<Request>& requests, int code) {
    size_t blocks = 0;
    for (const auto& r : requests)
        if (r.code == code) blocks += r.count;
    return blocks;
}

// The fixed pauses of a successful run: the bridge's start (0.5 s), the
// version and cookie waits (0.1 s, 0.2 s), listening window 1 of the direct
// attempt (0.2 s: the unit announced itself while the bridge was being
// claimed and announces again only on the nudge that follows the window),
// the read of the bootloader's answer to the unlock reply (0.1 s), the
// pause before the start command (1.0 s) and the release (0.1 s).
constexpr double FIXED_PAUSES = 0.5 + 0.1 + 0.2 + 0.2 + 0.1 + 1.0 + 0.1;

}  // namespace

RunBound run_bound(sim::VirtualUnit& unit, const FlatMemory& image) {
    const auto requests = unit.requests();
    RunBound b;
    b.requests = requests.size();
    b.line_bytes = line_bytes(requests, unit.flash(), image);
    b.line_time = b.line_bytes * sim::byte_time(commands::BOOTLOADER_BAUDRATE);
    b.erased_blocks = flash_blocks(requests, commands::CMD_ERASE_FLASH);
    b.written_blocks = flash_blocks(requests, commands::CMD_WRITE_FLASH);
    b.flash_time = b.erased_blocks * sim::ERASE_TIME_PER_BLOCK + b.written_blocks * sim::WRITE_TIME_PER_BLOCK;
    b.fixed_pauses = FIXED_PAUSES;
    b.bound = b.line_time + b.flash_time + b.fixed_pauses;
    return b;
}

}  // namespace kavrin::bench
