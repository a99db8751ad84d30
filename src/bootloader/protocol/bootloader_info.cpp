#include "bootloader/protocol/bootloader_info.h"

#include "util/worker_context.h"

namespace commands {
namespace {
// A type of its own, so that the worker's context holds exactly this record.
struct LastInfo {
    std::optional<BootloaderInfo> info;
};
}  // namespace

std::optional<BootloaderInfo>& bootloader_info() { return kavrin::worker_state<LastInfo>().info; }

}  // namespace commands
