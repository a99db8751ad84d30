/*
 * Turns model numbers and status codes into the words the user reads. The functions keep no
 * changing state and print nothing, so equal arguments give equal text. A model or code without
 * words of its own comes back as none, and the caller decides what that means. The page's outcomes
 * are built on the window's: page_final_outcome calls final_outcome and then replaces the box text
 * where the advice differs.
 */
#include "upgrade/texts.h"

#include <map>

#include "util/console.h"

namespace kavrin_upgrade {

namespace {
// Ends without a space, so each sentence that follows it has to begin with one.
const std::string LEAD = "This application upgrades the firmware of your";
}

std::optional<std::string> model_sentence(int hw) {
    // The sentences carry no full stop, because instruction_text adds it. 5032 does without LEAD,
    // since it turns the unit into another model.
    static const std::map<int, std::string> sentences = {
        {5012, LEAD + " Kavrin 5012 (GSM) unit"},
        {5024, LEAD + " Kavrin 5024 (GSM) unit"},
        {5031, LEAD + " Kavrin 5031 (GSM) unit"},
        {5032, "Will convert your GSM 5031 to a Relay 5012 unit"},
        {5047, LEAD + " Kavrin 5047 / 5048 (4G) unit"},
    };
    auto it = sentences.find(hw);
    if (it == sentences.end()) return std::nullopt;
    return it->second;
}

std::string instruction_text(const std::string& sentence) {
    // Lines are broken by hand, and the spaces set the second line of step 2 under its text. The
    // window fits its font to the longest line, so a longer line here can shrink the whole label.
    const char* const lines[] = {
        "",
        "Follow these steps to upgrade:",
        "",
        "1. Start this program (as you obviously already done!)",
        "",
        "2. Unplug your unit if it is powered. Hold down the button (for about 30 s)",
        "     until both lamps are turned off.",
        "",
        "3. Connect the USB cable between your computer and the Kavrin unit.",
        "",
        "4. Wait a minute (normally less than 20 s) for the upgrade to succeed.",
    };
    std::string text = sentence + ".\n";
    for (const char* l : lines) text += std::string(l) + "\n";
    return text;
}

// Never fails: a number without a special case is written as digits, so even a model that
// model_sentence does not know gets a title. Model 5047 at version 7 outside batch mode gives
// "Kavrin 5047/5048 firmware upgrade (version 7)".
std::string model_part(int hw) {
    if (hw == 5032) return "5031 to 5012";
    if (hw == 5047) return "5047/5048";
    return std::to_string(hw);
}

std::string window_title(int hw, int ver, bool batch) {
    if (batch) return "Kavrin " + model_part(hw) + " (version " + std::to_string(ver) + ") - BATCH MODE";
    return "Kavrin " + model_part(hw) + " firmware upgrade (version " + std::to_string(ver) + ")";
}

// A code such as USBCONNECT matches no branch and gives none, which keeps a progress report apart
// from an ending. Of the texts, only the success box depends on `batch`.
std::optional<FinalOutcome> final_outcome(const cmd::StatusCode& code, int version, bool batch) {
    const std::string failed = "Failed upgrading your Kavrin unit!!";
    if (code == cmd::SUCCESS) {
        std::string text = kavrin::format("Your Kavrin unit was successfully upgraded to version %d.", version);
        if (batch) text += "\n\nBatch mode: Press OK to program next unit.";
        return FinalOutcome{STATUS_SUCCESS, "Success", text};
    }
    if (code == cmd::USBDISCONNECT) {
        return FinalOutcome{STATUS_DISCONNECTED, "ERROR",
                            failed + "\n\nUSB cable was disconnected.\nPlease restart this program and try again."};
    }
    if (code == cmd::ERROR) {
        return FinalOutcome{STATUS_FAILED, "ERROR",
                            failed + "\nPlease disconnect the USB cable, restart this program and try again."};
    }
    if (code == cmd::NOT_STARTED) {
        // The new firmware is in place and checked; only its start is missing.
        return FinalOutcome{STATUS_NOT_STARTED, "ERROR",
                            kavrin::format("Your Kavrin unit was upgraded to version %d and the firmware was "
                                           "checked, but the unit did not start it.\n\nPlease unplug the unit "
                                           "and plug it in again to start it.",
                                           version)};
    }
    if (code == cmd::WRONG_HARDWARE) {
        // Shares its status line with a plain error, so only the box tells the user which of the
        // two it was.
        return FinalOutcome{
            STATUS_FAILED, "ERROR",
            failed + "\n\nThis program is not compatible with your unit. Please download correct upgrade program."};
    }
    return std::nullopt;
}

// Unlike instruction_text, the steps carry no numbers or line breaks, so the page has to supply
// both.
std::vector<std::string> page_steps() {
    return {
        "Unplug your unit if it is powered. Hold down the button (for about 30 s) until both lamps are "
        "turned off.",
        "Connect the USB cable between your computer and the Kavrin unit.",
        "Click \"Connect the unit\" and choose the unit in the browser's list. A unit chosen once is "
        "taken by itself when it is plugged in again.",
        "Wait a minute (normally less than 20 s) for the upgrade to succeed. Keep this page open.",
    };
}

std::optional<FinalOutcome> page_final_outcome(const cmd::StatusCode& code, int version, bool batch) {
    auto outcome = final_outcome(code, version, batch);
    // Past this line the outcome exists, so the branches below may write to it.
    if (!outcome) return outcome;
    const std::string failed = "Failed upgrading your Kavrin unit!!";
    // A success and a unit that did not start say nothing of the program.
    if (code == cmd::USBDISCONNECT) {
        outcome->box_text = failed + "\n\nUSB cable was disconnected.\nPlease connect the unit again and click "
                                     "\"Try again\".";
    } else if (code == cmd::ERROR) {
        outcome->box_text = failed + "\nPlease disconnect the USB cable, connect it again and click \"Try again\".";
    } else if (code == cmd::WRONG_HARDWARE) {
        outcome->box_text = failed + "\n\nThis page is not compatible with your unit. Please open the upgrade "
                                     "page for your unit's model.";
    }
    return outcome;
}

// Every model but 5047 gets 4800, even a number that model_sentence does not know, so a model with
// another rate needs its own case here.
int application_baudrate_for(int hw) { return hw == 5047 ? 115200 : 4800; }

}  // namespace kavrin_upgrade
