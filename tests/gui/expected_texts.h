#pragma once
// The message boxes' texts as the end user reads them, written out here so
// that a change to a text in the program shows as a failing test.
namespace expected_texts {

inline constexpr const char* TEXT_A = "Your Kavrin unit was successfully upgraded to version 74.";
inline constexpr const char* TEXT_B =
    "Your Kavrin unit was successfully upgraded to version 74.\n\nBatch mode: Press OK to program next unit.";
inline constexpr const char* TEXT_C =
    "Failed upgrading your Kavrin unit!!\n\nUSB cable was disconnected.\nPlease restart this program and try again.";
inline constexpr const char* TEXT_D =
    "Failed upgrading your Kavrin unit!!\nPlease disconnect the USB cable, restart this program and try again.";
inline constexpr const char* TEXT_E =
    "Failed upgrading your Kavrin unit!!\n\nThis program is not compatible with your unit. Please download "
    "correct upgrade program.";
// A unit verified but still in its bootloader: the image is in place, only the start is missing.
inline constexpr const char* TEXT_N =
    "Your Kavrin unit was upgraded to version 74 and the firmware was checked, but the unit did not start "
    "it.\n\nPlease unplug the unit and plug it in again to start it.";

}  // namespace expected_texts
