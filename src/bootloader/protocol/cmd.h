#pragma once
// Status codes posted by a programming run, and the queue that carries
// them from the worker to the window.
#include <string>

#include "util/blocking_queue.h"

namespace cmd {

using StatusCode = std::string;

inline const StatusCode SUCCESS = "success";
inline const StatusCode USBCONNECT = "usbconnect";
inline const StatusCode USBDISCONNECT = "usbdisconnect";
inline const StatusCode ERROR = "error";
inline const StatusCode WRONG_HARDWARE = "wrong_hardware";
// The image was written and verified, but the unit stayed in its bootloader.
inline const StatusCode NOT_STARTED = "not_started";

// Workers only put, the window only takes (never waiting).
using StatusQueue = kavrin::BlockingQueue<StatusCode>;

}  // namespace cmd
