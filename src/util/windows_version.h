#pragma once
// The running Windows version, as the program's start-up line shows it.
#include <string>

namespace kavrin {

// "Windows 10.0.19045 AMD64", with " (Wine 8.0)" added under Wine.
std::string windows_version();

}  // namespace kavrin
