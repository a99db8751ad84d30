#pragma once
// The text handshake between the program and the unit's firmware. The
// program (commands) and the virtual unit (sim) both include this header, so
// the two sides can never disagree on a text.
//
// All texts are plain printable ASCII, none holds a frame control byte or the
// nudge character, and each starts with '~', which the application never
// writes in its debug lines, so a wait for one of them is not thrown off by
// ordinary debug text.
#include <string_view>

namespace handshake {

// Sent by the bootloader after a reset, at the bootloader rate (5 chars).
inline constexpr std::string_view BOOTLOADER_ANNOUNCEMENT = "~BTL>";
// Written by the program at once after the announcement; keeps the unit in
// its bootloader (5 chars).
inline constexpr std::string_view UNLOCK_REPLY = "~STAY";
// The bootloader's answer to the unlock reply (the program only tests that
// something came).
inline constexpr std::string_view UNLOCK_ANSWER = "OK";
// Sent by the running application, at the application rate (5 chars).
inline constexpr std::string_view APPLICATION_ANNOUNCEMENT = "~APP>";
// Asks the running application to restart into its bootloader (4 chars).
inline constexpr std::string_view REBOOT_REQUEST = "~RB!";
// Sent between listening windows and before waiting for the application.
inline constexpr char NUDGE = 'x';

}  // namespace handshake
