#pragma once
// Where the installed program finds its files, and the debug files that take
// the console of a packaged program on macOS. No toolkit here.
#include <filesystem>
#include <optional>
#include <string>

namespace kavrin_upgrade {

inline const std::string ICON_FILE = "kavrin.ico";
inline const std::string BATCH_MARKER = "batch_mode.txt";

// The resource folder of the installed program, when it runs from one: the
// folder of the executable when it holds the icon, else <prefix>/share/kavrin
// beside the executable's bin folder when that holds it. None for a program
// that runs outside its package (the icon then comes from the working
// directory).
std::optional<std::filesystem::path> resource_folder(const std::filesystem::path& executable);

// The icon to show: resource folder + "/kavrin.ico", or "kavrin.ico" in the
// working directory.
std::filesystem::path icon_path(const std::optional<std::filesystem::path>& resources);

// True when an entry named "batch_mode.txt" (file or folder) exists in `folder`.
bool batch_marker_present(const std::filesystem::path& folder = ".");
// Batch mode's test at start: batch_marker_present() in the working folder,
// said on the console (and so in the run log) with that folder when on.
bool batch_mode_asked();

// Opens a fixed-name file in a shared folder for writing, emptied, without
// following a link planted under that name and refusing anything that is not
// a regular file. Returns the descriptor, or -1.
int open_debug_file(const std::filesystem::path& path);

// Sends standard output to `out_path` and standard error to `err_path`, in
// one guarded step: if the first cannot be opened neither stream moves; if
// only the second fails, standard output stays moved. Returns how many
// streams moved.
int redirect_console(const std::filesystem::path& out_path, const std::filesystem::path& err_path);

}  // namespace kavrin_upgrade
