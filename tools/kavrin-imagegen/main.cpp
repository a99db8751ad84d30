// kavrin-imagegen IN.hex OUT.cpp [--source-dir DIR] [--gitrev REV]: writes the
// C++ source of the embedded image unit `prog` made from a HEX file.
#include <string>

#include "bootloader/image/intelhex.h"
#include "common/cli_text.h"
#include "util/console.h"
#include "util/console_code_page.h"

namespace {

const char* const PROGRAM = "kavrin-imagegen";
constexpr int EXIT_USAGE = 2;

// The usage line comes from the same cli_text::usage_of call as in usage_error, so the two texts
// agree.
std::string help_of(const CLI::App& app) {
    return "Writes the embedded image unit (prog) made from a HEX file.\n\n" + cli_text::usage_of(PROGRAM, app) +
           "\nOptions:\n" + cli_text::options_of(app);
}

// Returns the exit status, so main can hand it straight back; 2 keeps wrong arguments apart from a
// failed export, which ends with 1.
int usage_error(const std::string& message, const CLI::App& app) {
    kavrin::line(kavrin::format("%s: %s", PROGRAM, message.c_str()));
    kavrin::out(cli_text::usage_of(PROGRAM, app));
    kavrin::line(kavrin::format("Try '%s --help'.", PROGRAM));
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    kavrin::use_utf8_console_output();  // file names beyond ASCII, on Windows too
    std::string input, output;
    intelhex::ExportOptions options;
    CLI::App app("Writes the embedded image unit (prog) made from a HEX file.", PROGRAM);
    // Removes CLI11's built-in help flag; it is added again after the other options, so it comes
    // last among them.
    app.set_help_flag();
    app.allow_windows_style_options(false);  // "/path/in.hex" is a path, on Windows too
    // Options copy these defaults when they are added, so this must come before the add_option
    // calls. With "--gitrev a --gitrev b", b is recorded.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("IN.hex", input)->required()->type_name("");
    app.add_option("OUT.cpp", output)->required()->type_name("");
    app.add_option("--source-dir", options.source_dir, "the git tree whose revision id is recorded (default: .)")
        ->type_name("DIR");
    // The callback runs only when --gitrev is given; otherwise options.gitrev keeps its default.
    app.add_option_function<std::string>(
           "--gitrev", [&options](const std::string& rev) { options.gitrev = rev; },
           "record REV instead of asking git")
        ->type_name("REV");
    app.set_help_flag("-h,--help", "show this help");
    try {
        // CLI11 throws for help as well as for errors, all derived from ParseError, so the
        // specific handlers must stand before the general one.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        kavrin::out(help_of(app));
        return 0;
    } catch (const CLI::RequiredError&) {
        return usage_error("needs IN.hex and OUT.cpp", app);
    } catch (const CLI::ParseError& error) {
        // Arguments that nothing took; only the first is named, so a third file c gives
        // "unexpected argument 'c'".
        const auto extras = app.remaining();
        if (!extras.empty())
            return usage_error((extras.front().starts_with("-") ? "unknown option '" : "unexpected argument '") +
                                   extras.front() + "'",
                               app);
        // Nothing was left over, as when --gitrev lacks its value: CLI11's own text is shown.
        return usage_error(error.what(), app);
    }
    try {
        intelhex::export_to_source(input, output, options);
    } catch (const intelhex::HexError& error) {
        kavrin::line(kavrin::format("Error: %s", error.what()));
        return 1;
    }
    return 0;
}
