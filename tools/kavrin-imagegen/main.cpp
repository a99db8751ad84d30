// kavrin-imagegen IN.hex OUT.cpp [--source-dir DIR] [--gitrev REV]: writes the
// C++ source of the embedded image unit `prog` made from a HEX file.
#include <string>
#include <vector>

#include "bootloader/intelhex.h"
#include "util/console.h"

namespace {

int usage() {
    kavrin::line("Writes the embedded image unit (prog) made from a HEX file.");
    kavrin::line("");
    kavrin::line("Usage:");
    kavrin::line("kavrin-imagegen in.hex out.cpp [--source-dir DIR] [--gitrev REV]");
    kavrin::line("  --source-dir DIR  the git tree whose revision id is recorded (default: .)");
    kavrin::line("  --gitrev REV      record REV instead of asking git");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    intelhex::ExportOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--source-dir" || arg == "--gitrev") && i + 1 < argc) {
            (arg == "--source-dir" ? options.source_dir : options.gitrev.emplace()) = argv[++i];
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2) return usage();
    try {
        intelhex::export_to_source(paths[0], paths[1], options);
    } catch (const intelhex::HexError& error) {
        kavrin::line(kavrin::format("Error: %s", error.what()));
        return 1;
    }
    return 0;
}
