#pragma once
// The console logger of the unit's debug output, its relay mode to the
// unit's modem, and the dated log files it writes. Runs on the console's
// thread over the link's `comport`.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace msg {

// The folder of the log files, below the working directory.
inline const std::string LOGFOLDER = "./kavrin-logs";

// Suffix of the signal-info log (selected lines, such as CSQ reports).
inline const std::string SIGNAL_INFO_SUFFIX = "-signal-info";

// What the logger writes to the unit for the key s once the application
// has announced itself: the logger's own reboot request (4 chars), beside
// the bootloader entry's. Like the handshake texts it starts with '~', which
// the application never writes in its debug lines.
inline const std::string LOGGER_REBOOT = "~SR!";

// "<folder>/YYYY-MM-DD-<model>[-<serial>]-log<suffix>.txt", dated with
// today's local date, taken anew at every call; the model is 5047 until a
// logger has named its unit (set_log_unit). With a file of the developer's
// choice (set_log_file), that file, with `suffix` before its extension.
std::string get_log_filename(const std::string& suffix = "");

// The log file of the developer's choice ("": the dated name by the unit).
void set_log_file(const std::string& path);
// The unit the dated log is named by: its model (absent: 5047) and its
// bridge's serial ("": none). Each logger sets it at its start.
void set_log_unit(std::optional<int> model, const std::string& serial);
// The model of the image the unit is programmed with, which names the log
// while the unit's own model has not been read from its bootloader.
void set_log_model(std::optional<int> model);
std::optional<int> log_image_model();

// The unit's lines on the screen: with the time they came (key T), and in
// the colour of their level (errors, warnings) where the screen has colour.
// The log files always have their time stamps and never colour.
void set_screen_timestamps(bool on);
bool screen_timestamps();
void set_screen_colour(bool on);

// The help's line of every key the logger has, in the help's order.
std::vector<std::string> logger_help_lines();

// Local time as "yymmdd-HH:MM:SS.mmm" (19 characters, milliseconds cut off
// towards zero).
std::string get_timestamp();

// Appends "<timestamp> <text>" and a line end to the log named by `suffix`
// and closes the file again; one trailing line feed of `text` is dropped.
// A file that cannot be written is reported once on the console and
// otherwise ignored.
void app_write_log(const std::string& text, const std::string& suffix = "");

// Logs the unit's debug lines at `baudrate` until the watched image file
// changes or Esc is pressed ("reprogram"), or the link is gone (absent).
// q and Ctrl-C end the process with status 1; every wait notices Ctrl-C
// within 0.1 s. After r the link is back at `baudrate`, whether the unit
// could be restarted or not.
std::optional<std::string> app_logger(int baudrate = 4800,
                                      const std::optional<std::string>& filename = std::nullopt,
                                      bool log = true,
                                      const std::optional<std::vector<std::string>>& log_to_file = std::nullopt);

// The development loop's judgement of the watched image file: while a
// scope holds one, the logger asks it on every pass, also while the unit
// sends nothing, instead of comparing the file's time after each character.
class ImageChangeScope {
public:
    explicit ImageChangeScope(std::function<bool()> changed);
    ~ImageChangeScope();
    ImageChangeScope(const ImageChangeScope&) = delete;
    ImageChangeScope& operator=(const ImageChangeScope&) = delete;

private:
    std::function<bool()> previous_;
};

// Keys that were read while the logger was not running (the development
// loop's wait for the image file) but belong to it: the next logger acts on
// them before the console's keys.
void hand_keys_to_logger(const std::vector<int>& pressed);

// Passes typed keys on to the unit's modem until F4; F5 sends the AT burst.
// What is typed and what comes back goes to the main log, marked "relay> "
// and "relay< ".
void relay_uarts();

// The 23 AT commands that F5 sends in relay mode, in order.
const std::vector<std::string>& relay_at_commands();

// ---- seams for tests ------------------------------------------------------
// The broken-down local time the log names and time stamps are made from.
struct LocalTime {
    int year = 1970;   // e.g. 2024
    int month = 1;     // 1..12
    int day = 1;       // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;  // 0..999999
};
using LocalTimeSource = std::function<LocalTime()>;
// nullptr: the system's local time.
void set_local_time_source(LocalTimeSource source);
LocalTime local_time();

// Where the log files go; an empty text restores LOGFOLDER.
void set_log_folder(const std::string& folder);
const std::string& log_folder();

}  // namespace msg
