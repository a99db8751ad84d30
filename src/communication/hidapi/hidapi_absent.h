#pragma once
// hidapi where there is none (Windows, the web page): every call answers as
// hidapi does with no device present, so the hidapi variant of the bridge
// finds nothing.
#include <memory>
#include <string>

#include "communication/hid_layer.h"

namespace kavrin {

// `why` is what error() tells.
std::shared_ptr<HidApi> absent_hidapi(std::string why);

}  // namespace kavrin
