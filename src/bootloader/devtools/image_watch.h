#pragma once
// The development loop's watch on its HEX file: a change is taken only once
// the file is whole, that is once it has been still for SETTLE_TIME on the
// project clock since the last sign of a write and reads as an image that
// can be programmed, and only when its content differs from the content
// last judged: the file at the start, the last change taken or refused (a
// hash of its bytes, not its time stamp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bootloader/devtools/file_watch.h"
#include "bootloader/run/program_run.h"

namespace devtools {

// How long a HEX file must stay still before it is read: a build writes it
// in pieces, and one read half-way would be refused or, cut at a record's
// end, be an image without its end.
inline constexpr double SETTLE_TIME = 0.3;

// FNV-1a over the file's bytes: enough to tell a rewrite with the same
// bytes from a change.
uint64_t content_hash(const std::string& bytes);

class ImageWatch {
public:
    // The content the file has now is the first one judged.
    ImageWatch(std::string path, std::unique_ptr<FileWatch> watch);

    // Looks at the watch; true once a change is taken (its image is then in
    // taken()). Says in one line why a whole file is refused, and when a
    // rewrite left its content as it was. Never waits.
    bool change_taken();
    // True when the watch saw a write since the last change taken.
    bool write_seen();
    // Reads the file as it is now (Esc: take it as it is); says why when
    // it cannot be programmed.
    bool take_now();

    const commands::HexImage& taken() const { return *taken_; }
    // When the watch first saw the writes of the change taken (clock time).
    double change_time() const { return change_time_; }
    const char* watch_kind() const { return watch_->kind(); }

private:
    void look();
    std::optional<std::string> read_bytes() const;
    bool read_image(uint64_t hash);

    std::string path_;
    std::unique_ptr<FileWatch> watch_;
    std::optional<uint64_t> judged_hash_;
    std::optional<commands::HexImage> taken_;
    bool pending_ = false;
    double first_write_ = 0;
    double last_write_ = 0;
    double change_time_ = 0;
    bool gone_told_ = false;
};

}  // namespace devtools
