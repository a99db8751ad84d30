#include "bootloader/run/program_run.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "bootloader/protocol/commands.h"
#include "bootloader/protocol/handshake.h"
#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/link/crc16.h"
#include "bootloader/run/interrupt.h"
#include "bootloader/link/msg.h"
#include "bootloader/protocol/run_events.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/timer_period.h"
#include "util/worker_stop.h"

namespace commands {

using kavrin::FlatMemory;
using kavrin::format;
using kavrin::line;

namespace {

// The read-back chunk a test or tool asked of this worker (its own context).
struct ForcedReadChunk {
    std::optional<int> chunk;
};

// The image of one run, laid out over the program space.
struct FlatImage {
    std::unique_ptr<FlatMemory> memory;
    size_t appsize = 0;
    std::optional<Gap> gap;  // the first span without data below data, if any
};

// Step 1 of the run: the FlatMemory and appsize of a HEX file or a table.
// A table that the compatibility check refuses posts WRONG_HARDWARE.
std::optional<FlatImage> load_image(const ImageSource& filename, cmd::StatusQueue* queue) {
    FlatImage image;
    auto lay_out = [&image](const kavrin::ImageTable& table) {
        auto converted = std::make_unique<MemoryImage>(convert_dict_to_memory(table));
        image.memory = std::make_unique<FlatMemory>(converted->first);
        image.appsize = converted->second;
        image.gap = first_gap(table);
    };
    if (const auto* path = std::get_if<std::string>(&filename)) {
        line("Programming: " + *path);
        const auto table = read_hex_to_program(*path);
        if (!table) {
            line(format("Error: Could not read %s!", path->c_str()));
            run_events::fail(run_events::Cause::BadImage);
            return std::nullopt;
        }
        lay_out(*table);
    } else if (const auto* read = std::get_if<HexImage>(&filename)) {
        line("Programming: " + read->path);
        lay_out(*read->table);
    } else {
        line("Programming from prog");
        lay_out(std::get<0>(filename).get());
    }
    if (!validate_before_flash(*image.memory)) {
        run_events::fail(run_events::Cause::WrongHardware);
        // Only the embedded image tells the window; a developer's HEX file does not.
        if (queue && std::holds_alternative<std::reference_wrapper<const kavrin::ImageTable>>(filename))
            queue->put(cmd::WRONG_HARDWARE);
        return std::nullopt;
    }
    return image;
}

// Refuses, before anything is erased, an image the run's ranges cannot hold
// or would leave partly unwritten.
bool fits_the_run(const FlatImage& image) {
    if (auto why = unprogrammable(*image.memory, image.appsize)) {
        line("_flash_program: Error! " + *why + "; not programmed.");
        if (image.gap) line("_flash_program: " + gap_text(*image.gap));
        run_events::fail(run_events::Cause::BadImage);
        return false;
    }
    return true;
}

// Erases the row that holds the entry jump, in a request of its own: the
// bootloader erases a request's rows from its end address downward, so in a
// request that also held the rows above, the entry would go last and an
// unplug meanwhile would leave a half-erased application that starts.
bool erase_entry_row() { return _erase_blocks(APP_START, ENTRY_ROW_LENGTH - 1); }

// A failed compare: the entry row is erased once more where the link still
// stands (it may have been written, or an acknowledgement taken for its
// erase may have been another's), so the unit stays in its bootloader. A
// difference after an erase that was not acknowledged counts as the
// erase's failure.
bool compare_failed(bool erased) {
    if (msg::is_connected() && erase_entry_row())
        line("_flash_program: The entry row is erased: the unit stays in its bootloader.");
    run_events::fail(erased ? run_events::Cause::VerifyFailed : run_events::Cause::WriteFailed);
    return false;
}

// Compares `back`, read from `address` on, with the image up to `end`
// (exclusive), the entry row as still erased while `entry_pending`; says
// the first difference or a short read.
bool read_back_matches(const FlatMemory& memory, uint32_t address, uint32_t end, const kavrin::Bytes& back,
                       bool entry_pending = false) {
    const size_t compared = end - address;
    if (back.size() < compared) {
        line(format("_flash_program: Error! Read-back too short (0x%04zx<0x%04zx).", back.size(), compared));
        return false;
    }
    for (size_t i = 0; i < compared; ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        const uint8_t expected = entry_pending && at < APP_START + ENTRY_ROW_LENGTH ? 0xFF : memory[at];
        if (expected != back[i]) {
            line(format("***** Verify fail: addr=0x%04x 0x%02x!=0x%02x *****", at, expected, back[i]));
            return false;
        }
    }
    return true;
}

// Writes `chosen` (indices into `blocks`, ascending) from the top down; of
// the entry block at 0x0600 (the last, when chosen) only the rows above its
// entry row: the entry row is written on its own once everything else has
// read back as written. False at the first block that fails: no lower
// block is written.
bool write_blocks(const std::vector<WriteBlock>& blocks, const std::vector<size_t>& chosen) {
    run_events::enter(run_events::Phase::Write);
    size_t written = 0;
    for (auto k = chosen.rbegin(); k != chosen.rend(); ++k) {
        const WriteBlock& block = blocks[*k];
        const bool entry_block = block.address == APP_START;
        const uint32_t address = entry_block ? APP_START + ENTRY_ROW_LENGTH : block.address;
        const kavrin::Bytes data = entry_block ? kavrin::Bytes(block.data.begin() + ENTRY_ROW_LENGTH, block.data.end())
                                               : block.data;
        if (!cmd_write_flash(address, data)) {
            run_events::fail(run_events::Cause::WriteFailed);
            return false;
        }
        run_events::note_block_written();
        written += block.data.size();
        run_events::progress(written, chosen.size() * BL_WRITE_SIZE);
    }
    return true;
}

// The run's last write: the entry row, once everything else read back as
// written, then read back itself. Until it lands the unit holds no
// application that starts, so a run cut short anywhere before leaves it in
// its bootloader; a row write is one flash cycle, so the row holds either
// the whole entry or nothing.
bool write_entry_row(const FlatMemory& memory, bool erased) {
    line("Entry row: 0x0600->0x0640, written last");
    const kavrin::Bytes row(memory.begin() + APP_START, memory.begin() + APP_START + ENTRY_ROW_LENGTH);
    if (!cmd_write_flash(APP_START, row)) {
        run_events::fail(run_events::Cause::WriteFailed);
        return false;
    }
    const kavrin::Bytes back = cmd_read_flash(APP_START, APP_START + ENTRY_ROW_LENGTH, ENTRY_ROW_LENGTH);
    if (!read_back_matches(memory, APP_START, APP_START + ENTRY_ROW_LENGTH, back)) return compare_failed(erased);
    return true;
}

// A development loop's turn remembers what the unit was verified to hold.
void remember_held(std::optional<kavrin::Bytes> held) {
    if (development_turn().active) development_turn().known = std::move(held);
}

// The unit's CRC over APP_START..`end` (bootloader command 2): its
// CRC-16/XMODEM of the range, low byte first, in a frame whose own CRC the
// command leaves to its caller. Absent when no sound reply came.
std::optional<uint16_t> unit_crc(uint32_t end) {
    const auto reply = cmd_read_flash_crc(APP_START, end);
    if (!reply || reply->size() != 4) return std::nullopt;
    const kavrin::Bytes payload(reply->begin(), reply->begin() + 2);
    const kavrin::Bytes frame_crc = crc16::crc16(payload);
    if (frame_crc[0] != (*reply)[2] || frame_crc[1] != (*reply)[3]) return std::nullopt;
    return static_cast<uint16_t>(payload[0] | (payload[1] << 8));
}

// What the unit holds over APP_START..`end`, taken from what the loop last
// verified on it once the unit's CRC over that range agrees, the rest read.
// Absent when nothing is known or the CRC differs (the unit was programmed
// by something else meanwhile): the run then reads it all.
std::optional<kavrin::Bytes> confirmed_held(uint32_t end) {
    const auto& known = development_turn().known;
    if (!known || known->empty()) return std::nullopt;
    const uint32_t covered = std::min<uint32_t>(APP_START + static_cast<uint32_t>(known->size()), end);
    const kavrin::Bytes expected(known->begin(), known->begin() + (covered - APP_START));
    const auto got = unit_crc(covered);
    if (!got || *got != crc16::crc16_value(expected)) {
        line(format("Changed blocks: the unit's CRC over 0x0600->0x%04x does not match the image last verified on "
                    "it; reading its flash to compare",
                    covered));
        return std::nullopt;
    }
    line(format("Changed blocks: the unit still holds the image last verified on it (CRC over 0x0600->0x%04x)",
                covered));
    kavrin::Bytes held = expected;
    if (covered < end) {
        const kavrin::Bytes rest = cmd_read_flash(covered, end, std::min<long>(read_back_chunk(), end - covered));
        if (rest.size() < end - covered) return std::nullopt;
        held.insert(held.end(), rest.begin(), rest.begin() + (end - covered));
    }
    return held;
}

// Erase, top-down write and read-back compare of a checked image.
bool erase_write_verify(const FlatImage& image) {
    const FlatMemory& memory = *image.memory;
    const auto blocks = write_list(memory, image.appsize);
    run_events::note_writes({run_kind_name(RunKind::Full), blocks.size(), blocks.size(), 0});

    const double start = kavrin::now();
    const uint32_t last = last_erase_address(image.appsize);
    run_events::enter(run_events::Phase::Erase);
    line(format("Erase app : 0x0600->0x%04x", last));
    // The entry row first: a unit that did not acknowledge it may still
    // hold a startable application, so nothing else is erased.
    if (!erase_entry_row()) {
        line("_flash_program: Error! The entry row 0x0600..0x063f was not erased; nothing else is erased.");
        run_events::fail(run_events::Cause::WriteFailed);
        return false;
    }
    // Then the whole area; the length is the end value itself, so the erase
    // reaches past the image (see MAX_APPSIZE). Its outcome does not stop
    // the run: the read-back catches what it left behind, and a difference
    // then counts as the erase's failure.
    const bool erased = cmd_erase_flash(APP_START, last);
    line("");
    // A unit gone during the erase ends the run here, at once.
    if (!msg::is_connected()) {
        run_events::fail(run_events::Cause::Unplugged);
        return false;
    }

    // Top block first, so the entry block at 0x0600 and the ImageHeader only
    // land once everything above them is in place; the entry row itself
    // after the read-back.
    std::vector<size_t> every(blocks.size());
    for (size_t k = 0; k < every.size(); ++k) every[k] = k;
    if (!write_blocks(blocks, every)) return false;
    line("");
    line(format("The write process: %.2f s", kavrin::now() - start));
    line("");

    run_events::enter(run_events::Phase::Verify);
    const kavrin::Bytes back = cmd_read_flash(APP_START, last, read_back_chunk());
    if (!read_back_matches(memory, APP_START, last, back, /*entry_pending=*/true)) return compare_failed(erased);
    if (!write_entry_row(memory, erased)) return false;
    // What the unit holds is what it gave back, the entry row now written.
    kavrin::Bytes held = back;
    std::copy(memory.begin() + APP_START, memory.begin() + APP_START + ENTRY_ROW_LENGTH, held.begin());
    remember_held(std::move(held));
    return true;
}

// Blocks the changed-blocks run reads and compares before it judges whether
// writing only the changed ones pays; when at least
// JUDGED_BLOCKS_FOR_FULL_RUN of them changed, the full run costs less than
// reading the rest as well (the read of the whole image is about a sixth of
// the full run).
constexpr size_t JUDGED_BLOCKS = 16;
constexpr size_t JUDGED_BLOCKS_FOR_FULL_RUN = 12;

// What the changed-blocks run came to.
enum class Changed { Done, Failed, FullRun };

// Says why the changed-blocks run gives way to the full run, in one line.
Changed fall_back(const std::string& why) {
    line("Changed blocks: " + why + "; falling back to the full run.");
    return Changed::FullRun;
}

// Runs of adjacent chosen blocks, as [first, end) address ranges.
std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const std::vector<WriteBlock>& blocks,
                                                     const std::vector<size_t>& chosen) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (size_t k : chosen) {
        const uint32_t first = blocks[k].address;
        const uint32_t end = first + BL_WRITE_SIZE;
        if (!ranges.empty() && ranges.back().second == first) {
            ranges.back().second = end;
        } else {
            ranges.emplace_back(first, end);
        }
    }
    return ranges;
}

// The changed-blocks run of a checked image: reads what the unit holds over
// the write list, and erases, writes and reads back only the blocks that
// differ, the entry block always among them (its row is erased first).
// Anything unexpected before the first erase gives way to the full run.
Changed write_changed_blocks(const FlatImage& image) {
    const FlatMemory& memory = *image.memory;
    const auto blocks = write_list(memory, image.appsize);
    const uint32_t end = blocks.back().address + BL_WRITE_SIZE;
    run_events::note_writes({run_kind_name(RunKind::Changed), 0, blocks.size(), 0});

    const std::optional<kavrin::Bytes> confirmed = confirmed_held(end);
    if (!confirmed && !msg::is_connected()) {
        run_events::fail(run_events::Cause::Unplugged);
        return Changed::Failed;
    }
    // The first blocks first: when nearly all of them changed, the full run
    // costs less than reading the rest as well.
    const uint32_t judged_end =
        confirmed ? end : std::min<uint32_t>(end, APP_START + JUDGED_BLOCKS * BL_WRITE_SIZE);
    if (!confirmed) line(format("Changed blocks: reading 0x0600->0x%04x to compare", end));
    kavrin::Bytes held =
        confirmed ? *confirmed
                  : cmd_read_flash(APP_START, judged_end, std::min<long>(read_back_chunk(), judged_end - APP_START));
    const auto read_failed = [&](uint32_t until) {
        if (!msg::is_connected()) {
            run_events::fail(run_events::Cause::Unplugged);
            return true;
        }
        return held.size() < until - APP_START;
    };
    const auto unread = [&](uint32_t until) {
        return fall_back(format("the unit's flash could not be read (0x%04zx of 0x%04x bytes)",
                                std::min<size_t>(held.size(), until - APP_START), until - APP_START));
    };
    if (read_failed(judged_end)) return msg::is_connected() ? unread(judged_end) : Changed::Failed;
    // A unit that holds an application made for another model or revision
    // holds something else altogether.
    const kavrin::ImageHeader unit_holds = kavrin::image_header_at(&held[kavrin::IMAGE_HEADER_ADDRESS - APP_START]);
    const kavrin::ImageHeader programs = kavrin::image_header(memory);
    const bool holds_application = !std::all_of(held.begin(), held.begin() + ENTRY_SIZE,
                                                [](uint8_t b) { return b == 0xFF; });
    if (holds_application && (unit_holds.hardware_id != programs.hardware_id || unit_holds.revision != programs.revision))
        return fall_back(format("the unit holds an image of model %d revision %d", unit_holds.model(),
                                unit_holds.revision));
    if (judged_end < end) {
        const size_t judged_changed = changed_blocks(blocks, held).size();
        if (judged_changed >= JUDGED_BLOCKS_FOR_FULL_RUN)
            return fall_back(format("%zu of the first %zu blocks changed, so the full run is quicker", judged_changed,
                                    JUDGED_BLOCKS));
        held.resize(judged_end - APP_START);  // a whole chunk may have come back
        const kavrin::Bytes rest = cmd_read_flash(judged_end, end, read_back_chunk());
        held.insert(held.end(), rest.begin(), rest.end());
        if (read_failed(end)) return msg::is_connected() ? unread(end) : Changed::Failed;
    }

    std::vector<size_t> chosen = changed_blocks(blocks, held);
    line(format("Changed blocks: %zu of %zu blocks changed", chosen.size(), blocks.size()));
    run_events::note_writes({run_kind_name(RunKind::Changed), chosen.size(), blocks.size(), 0});
    // What the unit holds over the write list, once this run is done.
    const kavrin::Bytes verified(memory.begin() + APP_START, memory.begin() + end);
    if (chosen.empty()) {
        line("Changed blocks: the unit already holds this image; nothing erased or written.");
        remember_held(verified);
        return Changed::Done;
    }
    if (chosen.front() != 0) chosen.insert(chosen.begin(), 0);

    const double start = kavrin::now();
    run_events::enter(run_events::Phase::Erase);
    line("Erase entry row: 0x0600->0x0640");
    if (!erase_entry_row()) {
        if (!msg::is_connected()) {
            run_events::fail(run_events::Cause::Unplugged);
            return Changed::Failed;
        }
        return fall_back("the entry row was not erased");
    }
    // The rest of each run of changed blocks; the entry row is done. An
    // erase that is not acknowledged does not stop the run, as in the full
    // run: the read-back catches what it left.
    const auto ranges = ranges_of(blocks, chosen);
    bool erased = true;
    for (const auto& [first, range_end] : ranges) {
        const uint32_t from = first == APP_START ? APP_START + ENTRY_ROW_LENGTH : first;
        line(format("Erase blocks: 0x%04x->0x%04x", from, range_end));
        erased = cmd_erase_flash(from, range_end - from - 1) && erased;
    }
    line("");
    if (!write_blocks(blocks, chosen)) return Changed::Failed;
    line("");
    line(format("The write process: %.2f s", kavrin::now() - start));
    line("");

    run_events::enter(run_events::Phase::Verify);
    for (const auto& [first, range_end] : ranges) {
        const long chunk = std::min<long>(read_back_chunk(), range_end - first);
        const kavrin::Bytes back = cmd_read_flash(first, range_end, chunk);
        if (!read_back_matches(memory, first, range_end, back, /*entry_pending=*/true)) {
            compare_failed(erased);
            return Changed::Failed;
        }
    }
    if (!write_entry_row(memory, erased)) return Changed::Failed;
    remember_held(verified);
    return Changed::Done;
}

}  // namespace

std::vector<WriteBlock> write_list(const FlatMemory& memory, size_t appsize) {
    std::vector<WriteBlock> blocks;
    const size_t limit = APP_START + appsize + BL_WRITE_SIZE;
    for (size_t start = APP_START; start <= limit; start += BL_WRITE_SIZE) {
        // Only reached for images above MAX_APPSIZE, which the run refuses.
        if (start + BL_WRITE_SIZE > memory.size()) break;
        blocks.push_back({static_cast<uint32_t>(start),
                          kavrin::Bytes(memory.begin() + start,
                                        memory.begin() + start + BL_WRITE_SIZE)});
    }
    return blocks;
}

std::vector<size_t> changed_blocks(const std::vector<WriteBlock>& blocks, const kavrin::Bytes& held) {
    std::vector<size_t> changed;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const size_t offset = blocks[k].address - APP_START;
        if (offset + blocks[k].data.size() > held.size()) break;
        const auto from = held.begin() + static_cast<long>(offset);
        if (!std::equal(blocks[k].data.begin(), blocks[k].data.end(), from)) changed.push_back(k);
    }
    return changed;
}

const char* run_kind_name(RunKind kind) { return kind == RunKind::Changed ? "changed" : "full"; }

bool holds_no_application(size_t appsize) { return appsize == 0; }

std::optional<uint32_t> data_beyond(const FlatMemory& memory, uint32_t from) {
    if (from >= memory.size()) return std::nullopt;
    auto it = std::find_if(memory.begin() + from, memory.end(),
                           [](uint8_t b) { return b != 0xFF; });
    if (it == memory.end()) return std::nullopt;
    return static_cast<uint32_t>(it - memory.begin());
}

bool has_entry_jump(const FlatMemory& memory) {
    return !std::all_of(memory.begin() + APP_START, memory.begin() + APP_START + ENTRY_SIZE,
                        [](uint8_t b) { return b == 0xFF; });
}

std::optional<std::string> unprogrammable(const FlatMemory& memory, size_t appsize) {
    if (holds_no_application(appsize))
        return "The image holds no data in the application area 0x0600..0xffff";
    if (appsize > MAX_APPSIZE)
        return format("Image too large: %zu bytes, at most %zu fit the application area", appsize, MAX_APPSIZE);
    const uint32_t end = last_erase_address(appsize);
    if (auto stray = data_beyond(memory, end))
        return format("Image data at 0x%04x lies outside 0x0600..0x%04x, the range that its 0x%04zx bytes "
                      "are written to and compared in (gaps, or not starting at 0x0600)",
                      *stray, end - 1, appsize);
    if (!has_entry_jump(memory))
        return "The image has no entry jump at 0x0600..0x0603 (erased there, or starting above 0x0600): "
               "the unit would stay in its bootloader";
    return std::nullopt;
}

int read_back_chunk() {
    const auto& forced = kavrin::worker_state<ForcedReadChunk>().chunk;
    const int chunk = forced ? *forced : msg::is_macos() ? READ_CHUNK_MACOS : READ_CHUNK;
    // A computer that took the bridge's reports too slowly once this run
    // would overrun it again with large replies.
    if (msg::overruns() > 0) return std::min<int>(chunk, READ_CHUNK_AFTER_OVERRUN);
    return chunk;
}

void set_read_back_chunk(std::optional<int> chunk) { kavrin::worker_state<ForcedReadChunk>().chunk = chunk; }

bool _flash_program(const ImageSource& filename, cmd::StatusQueue* queue, RunKind kind) {
    run_events::enter(run_events::Phase::Check);
    auto image = load_image(filename, queue);
    if (!image) return false;
    run_events::enter(run_events::Phase::Image);
    if (!fits_the_run(*image)) return false;
    bool done = false;
    const Changed changed = kind == RunKind::Changed ? write_changed_blocks(*image) : Changed::FullRun;
    done = changed == Changed::FullRun ? erase_write_verify(*image) : changed == Changed::Done;
    // A run that failed after its first erase leaves the unit holding anything: nothing
    // is remembered of it (the CRC would tell, but no guess is kept).
    if (!done && run_events::erase_sent()) remember_held(std::nullopt);
    return done;
}

namespace {

// Start commands sent before the run gives up on the new application.
constexpr int START_ATTEMPTS = 3;
// How long a freshly started application takes at most to announce itself.
constexpr double APPLICATION_ANSWER_TIMEOUT = 10.0;
// How long the bootloader takes at most to answer its information request.
constexpr double BOOTLOADER_PROBE_TIMEOUT = 1.0;

// True when the application answers the nudge character with its
// announcement, at the application rate.
bool application_answers() {
    msg::set_baudrate(APPLICATION_BAUDRATE);
    msg::write_raw(std::string(1, handshake::NUDGE));
    return msg::wait_for(std::string(handshake::APPLICATION_ANNOUNCEMENT), APPLICATION_ANSWER_TIMEOUT);
}

// True when the unlocked bootloader still answers its information request:
// the start command did not reach it, and may be sent again at its rate.
// An application that did start but did not announce itself gets no start
// command at the bootloader rate.
bool still_in_bootloader() {
    msg::set_baudrate(BOOTLOADER_BAUDRATE);
    auto reply = msg::send(request_read_bootloader_information(), BOOTLOADER_PROBE_TIMEOUT);
    return reply && reply->size() == 10;
}

// The entry jump and the image header, 0x0600..0x0607.
constexpr uint32_t HEADER_END = 0x0608;

// Reads what the unit holds before anything is erased, for the run's
// record: one small request for its entry jump and image header. A read
// that fails leaves it unknown and does not stop the run.
void note_held_image() {
    const kavrin::Bytes held = cmd_read_flash(APP_START, HEADER_END, HEADER_END - APP_START);
    if (held.size() < HEADER_END - APP_START) {
        line("flash_program: Warning! The unit's image header could not be read; the record leaves it out.");
        return;
    }
    run_events::HeldImage image;
    image.application = !std::all_of(held.begin(), held.begin() + ENTRY_SIZE, [](uint8_t b) { return b == 0xFF; });
    if (!image.application) {
        line("Unit holds: no application");
    } else {
        const kavrin::ImageHeader header = kavrin::image_header_at(&held[kavrin::IMAGE_HEADER_ADDRESS - APP_START]);
        image.model = header.model();
        image.revision = header.revision;
        image.version = header.version;
        line(format("Unit holds: model %d revision %d version %d", image.model, image.revision, image.version));
    }
    run_events::note_held_image(image);
}

}  // namespace

DevelopmentTurn& development_turn() { return kavrin::worker_state<DevelopmentTurn>(); }

bool flash_program(const ImageSource& filename, cmd::StatusQueue* queue, RunKind kind) {
    const double start = kavrin::now();
    run_events::enter(run_events::Phase::Entry);
    DevelopmentTurn& turn = development_turn();
    if (!(turn.active ? connect_bootloader_for_turn(turn.unit_in_bootloader) : connect_bootloader(1))) return false;
    note_held_image();
    // On failure the unit stays in its bootloader: no start command.
    if (!_flash_program(filename, queue, kind)) return false;
    run_events::enter(run_events::Phase::Start);
    line(format("Total programming time: %.2f s", kavrin::now() - start));
    // The pause lets freshly written flash settle before the start; a unit
    // whose flash was not touched starts at once. A development loop's turn
    // starts at once too: every row write ends its self-timed cycle before
    // the bootloader acknowledges it, and the rows were read back.
    if (run_events::writes().written > 0 && !turn.active) msg::pause(1.0);
    // A unit whose cable came out before the start command never got it: it
    // is not running its new application, so the run has not succeeded.
    if (!msg::is_connected()) {
        line("flash_program: Error! The unit was disconnected before it was started.");
        run_events::fail(run_events::Cause::Unplugged);
        return false;
    }
    // The start command gets no reply, and a lost or garbled one leaves the
    // unit waiting in its bootloader; so the run checks that the new
    // application announces itself, and sends the command again while the
    // unit is known to be in its bootloader.
    bool in_bootloader = false;
    for (int attempt = 1; attempt <= START_ATTEMPTS; ++attempt) {
        if (attempt > 1) line(format("flash_program: Warning, start again %d!", attempt - 1));
        cmd_run_application();
        if (application_answers()) {
            run_events::note_started();
            return true;
        }
        in_bootloader = msg::is_connected() && still_in_bootloader();
        if (!in_bootloader) break;
    }
    // The cable came out before the new application was heard: nothing is
    // known of the start (the window says the cable was pulled), so the run
    // failed as one unplugged just before the start command does.
    // "started": null is only for a unit still connected that left its
    // bootloader unheard.
    if (!msg::is_connected()) {
        line("flash_program: Error! The unit was disconnected before its new application was heard.");
        run_events::fail(run_events::Cause::Unplugged);
        return false;
    }
    if (in_bootloader) {
        // The bootloader still answers after the last start command: the
        // unit is known not to run its application.
        line("flash_program: Error! The image was written and verified, but the unit is still in its "
             "bootloader; unplug the unit and plug it in again to start it.");
        run_events::fail(run_events::Cause::NotStarted);
        if (queue) queue->put(cmd::NOT_STARTED);
        return false;
    }
    // The image was written and read back equal, and the bootloader no
    // longer answers: the unit left it, though its application was not heard.
    line("flash_program: Warning! The unit did not confirm that its application started; "
         "unplugging the unit starts it.");
    return true;
}

bool run_on_link(cmd::StatusQueue* queue, bool usb, std::optional<int> app_baudrate,
                 std::optional<int> boot_baudrate, const std::function<bool()>& body) {
    const kavrin::FineTimerPeriod fine_timer;  // for the run's length
    if (app_baudrate) APPLICATION_BAUDRATE = *app_baudrate;
    if (boot_baudrate) {
        BOOTLOADER_BAUDRATE = *boot_baudrate;
        line(format("Baud rate: %d/%d", APPLICATION_BAUDRATE.get(), BOOTLOADER_BAUDRATE.get()));
    }
    run_events::begin_run();
    run_events::enter(run_events::Phase::Link);
    // Only a worker with a wait limit gets here without a unit.
    if (!msg::init(usb)) {
        run_events::fail(run_events::Cause::NoUnit);
        return false;
    }
    if (queue) queue->put(cmd::USBCONNECT);

    bool result = false;
    try {
        result = body();
    } catch (const intelhex::HexError&) {
        // A malformed HEX file ends the run; give the bridge back first.
        run_events::fail(run_events::Cause::BadImage);
        msg::close();
        throw;
    } catch (const kavrin::WorkerStopped&) {
        // Stopped at a safe point ("q", Ctrl-C): nothing failed.
        msg::close();
        throw;
    } catch (...) {
        // Anything else is no fault of the image: the link failed, or went away.
        run_events::fail(msg::is_connected() ? run_events::Cause::LinkFault : run_events::Cause::Unplugged);
        msg::close();
        throw;
    }

    // Whatever else failed, a unit that went away is why.
    if (!result && !msg::is_connected()) run_events::fail(run_events::Cause::Unplugged);
    if (queue && !msg::is_connected()) {
        line("program_unit: Error! USB disconnect.");
        queue->put(cmd::USBDISCONNECT);
    }
    msg::close();
    return result;
}

bool flash_unit(const ImageSource& filename, cmd::StatusQueue* queue, bool usb, std::optional<int> app_baudrate,
                std::optional<int> boot_baudrate, RunKind kind) {
    return run_on_link(queue, usb, app_baudrate, boot_baudrate, [&] {
        const bool result = flash_program(filename, queue, kind);
        if (result) msg::release();
        return result;
    });
}

bool read_eeprom(cmd::StatusQueue* queue, bool usb) {
    run_events::begin_run();
    run_events::enter(run_events::Phase::Link);
    if (!msg::init(usb)) {
        run_events::fail(run_events::Cause::NoUnit);
        return false;
    }
    if (queue) queue->put(cmd::USBCONNECT);
    run_events::enter(run_events::Phase::Entry);
    if (!connect_bootloader()) {
        if (!msg::is_connected()) run_events::fail(run_events::Cause::Unplugged);
        // Give the bridge back so that the next program can claim it.
        msg::close();
        return false;
    }
    const bool read = cmd_read_eeprom(0, 512, std::string("eeprom.txt")).has_value();
    cmd_run_application();
    if (!read && !msg::is_connected()) run_events::fail(run_events::Cause::Unplugged);
    msg::release();
    msg::close();
    return read;
}

}  // namespace commands
