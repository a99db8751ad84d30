#include "bootloader/bootloader_info.h"

namespace commands {
thread_local std::optional<BootloaderInfo> bootloader_info;
}
