#pragma once
// What the upgrade window says: the model sentences, the instruction, the
// titles, the status lines and the message boxes. Plain functions without
// any toolkit, so they can be checked on their own.
#include <optional>
#include <string>
#include <vector>

#include "bootloader/protocol/cmd.h"

namespace kavrin_upgrade {

// The sentence that names the unit, or none for a model this program does
// not know (the window then shows ERROR_TEXT instead of the instructions).
std::optional<std::string> model_sentence(int hw);

// The instruction label: the model sentence, then the four steps.
std::string instruction_text(const std::string& sentence);

inline const std::string ERROR_TEXT = "ERROR: Not a valid program. Contact Halvex!";

// "5047/5048" for 5047, "5031 to 5012" for 5032, the number otherwise.
std::string model_part(int hw);
std::string window_title(int hw, int ver, bool batch);

inline const std::string STATUS_WAITING_FIRST =
    "Waiting for USB connection.... (Reconnect USB if nothing happens)";
inline const std::string STATUS_WAITING_NEXT = "Waiting for USB connection....";
inline const std::string STATUS_UPGRADING =
    "Upgrading firmware... Just wait and do not remove the USB cable!";
inline const std::string STATUS_SUCCESS = "Success!";
inline const std::string STATUS_FAILED = "Failed!";
inline const std::string STATUS_DISCONNECTED = "Failed! USB cable was disconnected.";
inline const std::string STATUS_NOT_STARTED = "Upgraded, but the unit did not start.";
// Batch mode, after the success box: the unit just programmed is still in.
inline const std::string STATUS_UNPLUG_FOR_NEXT = "Unplug the unit to program the next one.";

// What the window does with a final code: the status line, then one box.
struct FinalOutcome {
    std::string status;
    std::string box_title;
    std::string box_text;
};
// For "success", "usbdisconnect", "error", "wrong_hardware" and
// "not_started"; none for any other code.
std::optional<FinalOutcome> final_outcome(const cmd::StatusCode& code, int version, bool batch);

// ---- the web page's words ----------------------------------------------------
// The page keeps the window's outcomes, status lines and box titles; its
// steps and box texts say what to do on a page (connect and choose the unit,
// try again) rather than in a program.
std::vector<std::string> page_steps();
inline const std::string PAGE_STATUS_WAITING_FIRST =
    "Waiting for USB connection.... (Click \"Connect the unit\" if nothing happens)";
std::optional<FinalOutcome> page_final_outcome(const cmd::StatusCode& code, int version, bool batch);

// The serial rate of the unit's running application for a model.
int application_baudrate_for(int hw);

}  // namespace kavrin_upgrade
