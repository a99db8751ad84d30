#include "bootloader/bootloader_info.h"

namespace commands {
std::optional<BootloaderInfo> bootloader_info;
}
