// kavrin-console as the developer meets it: exit statuses, messages for
// wrong arguments and bad files, and runs against the virtual unit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootloader/intelhex.h"
#include "prog/prog.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

fs::path console_program() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "kavrin-console";
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the console program in `dir` with no standard input.
Outcome run_console(const std::vector<std::string>& args, const fs::path& dir = fs::temp_directory_path()) {
    std::string command = "cd " + quoted(dir.string()) + " && " + quoted(console_program().string());
    for (const auto& a : args) command += " " + quoted(a);
    command += " </dev/null 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return outcome;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.output.append(buffer.data(), n);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

class ConsoleCli : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        ASSERT_TRUE(fs::exists(console_program())) << console_program();
        dir = fs::path(::testing::TempDir()) /
              ("console_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
               std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write_file(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
};

}  // namespace

TEST_F(ConsoleCli, wrong_arguments_end_with_a_message_and_status_2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A wrong argument of a command points to that command's own help.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"flash"}, "unknown command 'flash'"},
        {{"program", "--bogus"}, "unknown option '--bogus'"},
        {{"log", "--baud"}, "--baud needs a value"},
        {{"devloop", "a.hex", "--log-to-file", "CSQ,"}, "--log-to-file needs words"},
        {{"program", "--app-baud"}, "--app-baud needs a value"},
        {{"program", "--app-baud", "fast"}, "--app-baud needs a baud rate"},
        {{"program", "--boot-baud=0"}, "--boot-baud needs a baud rate"},
        {{"program", "--app-baud", "115200x"}, "not '115200x'"},
        {{"program", "a.hex", "b.hex"}, "unexpected argument 'b.hex'"},
        {{"eeprom", "a.hex"}, "unexpected argument 'a.hex'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome outcome = run_console(c.args, dir);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
        const std::string help = c.args.size() < 2 ? "kavrin-console" : "kavrin-console " + c.args[0];
        EXPECT_NE(outcome.output.find("Try '" + help + " --help'."), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("Setting up USB device"), std::string::npos);
    }
}

TEST_F(ConsoleCli, help_describes_the_commands_and_their_options) {
    const Outcome overview = run_console({"--help"}, dir);
    EXPECT_EQ(overview.status, 0);
    for (const char* word : {"program", "eeprom", "Exit status"})
        EXPECT_NE(overview.output.find(word), std::string::npos) << word;
    const Outcome program = run_console({"program", "--help"}, dir);
    EXPECT_EQ(program.status, 0);
    for (const char* word : {"[FILE.hex]", "--serial", "--app-baud N", "--boot-baud N", "--simulate"})
        EXPECT_NE(program.output.find(word), std::string::npos) << word;

    // The usage line of the logger's commands names every option their help lists.
    for (const char* command : {"log", "devloop"}) {
        SCOPED_TRACE(command);
        const Outcome help = run_console({command, "--help"}, dir);
        EXPECT_EQ(help.status, 0);
        const size_t usage_at = help.output.find("Usage: ");
        ASSERT_NE(usage_at, std::string::npos);
        const std::string usage = help.output.substr(usage_at, help.output.find('\n', usage_at) - usage_at);
        size_t listed = 0;
        for (size_t at = help.output.find("\n  --"); at != std::string::npos; at = help.output.find("\n  --", at + 1)) {
            const size_t end = help.output.find_first_of(" \n", at + 3);
            const std::string option = help.output.substr(at + 3, end - at - 3);
            EXPECT_NE(usage.find("[" + option), std::string::npos) << option << " missing in: " << usage;
            ++listed;
        }
        EXPECT_GE(listed, 6u);
    }
}

TEST_F(ConsoleCli, bad_hex_files_end_the_run_before_any_unit_is_touched) {
    const std::string malformed = write_file("bad.hex", ":020000040000FA\n:1006000047EF52F0ZZ\n:00000001FF\n");
    const Outcome bad = run_console({"program", malformed, "--simulate"}, dir);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("bad.hex:2"), std::string::npos) << bad.output;
    EXPECT_EQ(bad.output.find("Setting up USB device"), std::string::npos);

    const Outcome missing = run_console({"program", (dir / "none.hex").string()}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("Error: Could not read " + (dir / "none.hex").string() + "!"),
              std::string::npos)
        << missing.output;
}

TEST_F(ConsoleCli, programs_the_virtual_unit_with_the_embedded_image_and_a_hex_file) {
    // The application rate follows the image's model unless given.
    const Outcome embedded = run_console({"program", "--simulate", "--boot-baud", "250000"}, dir);
    EXPECT_EQ(embedded.status, 0) << embedded.output;
    EXPECT_NE(embedded.output.find("Programming from prog"), std::string::npos);
    EXPECT_NE(embedded.output.find("Baud rate: 115200/250000"), std::string::npos);
    EXPECT_NE(embedded.output.find("Status: usbconnect, success"), std::string::npos);

    // A model 5040 image as a HEX file, over the direct serial port.
    kavrin::ImageTable table = prog::prog();
    table.at(0x0604).at(0) = 40;
    const std::string hex = write_file("app.hex", intelhex::write_intelhex(table));
    const Outcome file = run_console({"program", hex, "--simulate", "--serial", "--boot-baud", "250000"}, dir);
    EXPECT_EQ(file.status, 0) << file.output;
    EXPECT_NE(file.output.find("Programming: " + hex), std::string::npos);
    EXPECT_NE(file.output.find("Baud rate: 4800/250000"), std::string::npos);
    EXPECT_NE(file.output.find("Fileinfo: hardwareID=5040"), std::string::npos);
}

TEST_F(ConsoleCli, eeprom_dump_of_the_virtual_unit_lands_in_the_working_directory) {
    const Outcome outcome = run_console({"eeprom", "--simulate"}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    ASSERT_TRUE(fs::exists(dir / "eeprom.txt"));
    EXPECT_GT(fs::file_size(dir / "eeprom.txt"), 32u * 16 * 3);
}
