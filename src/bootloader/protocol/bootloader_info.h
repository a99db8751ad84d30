#pragma once
// The bootloader information record (reply to command 0) and the
// copy of the last one read by connect_bootloader.
#include <cstdint>
#include <optional>
#include <string>

namespace commands {

struct BootloaderInfo {
    uint16_t bootbytes = 0;
    uint16_t version = 0;
    uint8_t hardwareid = 0;
    uint8_t revisionid = 0;
    uint16_t deviceid = 0;
    uint16_t reserved1 = 0;
    // Present only in an error record ("Version not supported."); an error
    // record carries no valid fields.
    std::optional<std::string> error;
};

// Result of the last cmd_read_bootloader_information made by connect_bootloader
// for the calling worker (the one that owns the link).
std::optional<BootloaderInfo>& bootloader_info();

}  // namespace commands
