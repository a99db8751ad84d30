/*
 * Turns raw signs of writing into images ready to program. look() records when signs came,
 * change_taken() waits for quiet and compares the content's hash with the last one judged, and
 * read_image() parses and checks the file. take_now() skips the wait and the comparison. taken()
 * may be used only after one of the two has returned true.
 */
#include "bootloader/devtools/image_watch.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "bootloader/image/image_check.h"
#include "bootloader/image/intelhex.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/utf8_path.h"

namespace devtools {

namespace {

const char* const NOT_PROGRAMMED =
    "development_loop: The unit was not programmed; logging until the file changes again.";

}  // namespace

uint64_t content_hash(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // unsigned char keeps bytes above 127 from being sign-extended, which would flip the upper
    // bits of the hash.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

ImageWatch::ImageWatch(std::string path, std::unique_ptr<FileWatch> watch)
    : path_(std::move(path)), watch_(std::move(watch)) {
    // If the file cannot be read yet, judged_hash_ stays empty and the first readable content
    // counts as new.
    if (const auto bytes = read_bytes()) judged_hash_ = content_hash(*bytes);
}

std::optional<std::string> ImageWatch::read_bytes() const {
    std::ifstream in(kavrin::utf8_path(path_), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a failed read of the file counts; an empty file gives an empty string, not nullopt.
    if (in.bad()) return std::nullopt;
    return text.str();
}

void ImageWatch::look() {
    if (!watch_->changed()) return;
    const double now = kavrin::now();
    // Signs at 10.0 and 10.2 give first_write_ 10.0 and last_write_ 10.2: change_taken() still
    // refuses at 10.4 and goes on at 10.6.
    if (!pending_) first_write_ = now;
    pending_ = true;
    last_write_ = now;
}

bool ImageWatch::write_seen() {
    look();
    return pending_;
}

// Reads the image the run will program; the bytes are hashed before and
// after, so a file written meanwhile is not taken.
bool ImageWatch::read_image(uint64_t hash) {
    // Set before the checks, so a refused file is not judged again until its content differs.
    judged_hash_ = hash;
    try {
        auto table = commands::read_hex_to_program(path_);
        const auto after = read_bytes();
        if (!after || content_hash(*after) != hash) {
            // Written again while it was read: the watch has seen it.
            pending_ = true;
            last_write_ = kavrin::now();
            return false;
        }
        if (!table) {
            kavrin::line(kavrin::format("Error: Could not read %s!", path_.c_str()));
        } else if (const auto memory = std::make_unique<commands::MemoryImage>(commands::convert_dict_to_memory(*table));
                   const auto why = commands::unprogrammable(memory->first, memory->second)) {
            // The run would refuse it only after entering the bootloader.
            kavrin::line("development_loop: Error! " + path_ + ": " + *why + ".");
        } else {
            // The only place taken_ changes: after a refusal it still holds the previous image, if
            // there was one.
            taken_ = commands::HexImage{path_, std::make_shared<const kavrin::ImageTable>(std::move(*table))};
            return true;
        }
    } catch (const intelhex::HexError& error) {
        kavrin::line(std::string("development_loop: Error! ") + error.what());
    }
    kavrin::line(NOT_PROGRAMMED);
    return false;
}

bool ImageWatch::change_taken() {
    look();
    if (!pending_ || kavrin::now() - last_write_ < SETTLE_TIME) return false;
    pending_ = false;
    const auto bytes = read_bytes();
    // judged_hash_ is kept, so a file that comes back with the same bytes is reported as
    // unchanged.
    if (!bytes) {
        // Removed, or held by its writer: the next write brings it back.
        if (!gone_told_) kavrin::line("development_loop: " + path_ + " cannot be read; waiting for it.");
        gone_told_ = true;
        return false;
    }
    gone_told_ = false;
    const uint64_t hash = content_hash(*bytes);
    if (hash == judged_hash_) {
        kavrin::line("development_loop: " + path_ + " was written, its content unchanged; nothing to program.");
        return false;
    }
    change_time_ = first_write_;
    return read_image(hash);
}

// Content already judged is accepted here, so the same image can be programmed again on request.
bool ImageWatch::take_now() {
    pending_ = false;
    change_time_ = kavrin::now();
    const auto bytes = read_bytes();
    if (!bytes) {
        kavrin::line(kavrin::format("Error: Could not read %s!", path_.c_str()));
        kavrin::line(NOT_PROGRAMMED);
        return false;
    }
    return read_image(content_hash(*bytes));
}

}  // namespace devtools
