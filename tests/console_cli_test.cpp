// kavrin-console as the developer meets it: exit statuses, messages for
// wrong arguments and bad files, and runs against the virtual unit.
#include <gtest/gtest.h>

#include "support/console_program.h"
#include "support/test_folder.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bootloader/image/intelhex.h"
#include "digest/sha256.h"
#include "prog/prog.h"
#include "util/console.h"

namespace fs = std::filesystem;

namespace {

// The console program's virtual units run on the virtual clock: the same
// lines as on the wall clock, whatever the machine's load.
const bool virtual_time = setenv("KAVRIN_VIRTUAL_TIME", "1", 1) == 0;

using kavrin::testing::console_program;
using kavrin::testing::Outcome;
using kavrin::testing::quoted;
using kavrin::testing::run_console;

// Runs the console program in `dir` with standard output and standard error
// apart.
struct SplitOutcome {
    int status = -1;
    std::string out, err;
};
SplitOutcome run_console_split(const std::vector<std::string>& args, const fs::path& dir) {
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    std::string command = "cd " + quoted(dir.string()) + " && " + quoted(console_program().string());
    for (const auto& a : args) command += " " + quoted(a);
    command += " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    SplitOutcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::stringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    outcome.out = o.str();
    outcome.err = e.str();
    return outcome;
}

// The console program running in the background, its output (both streams)
// read as it comes.
class Running {
public:
    // `environment`: variables set (a value) or removed (none) for the program.
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Running(const std::vector<std::string>& args, const fs::path& dir, const Environment& environment = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::freopen("/dev/null", "r", stdin);
            if (chdir(dir.c_str()) != 0) _exit(127);
            for (const auto& [name, value] : environment) {
                if (value) setenv(name.c_str(), value->c_str(), 1);
                else unsetenv(name.c_str());
            }
            const std::string program = console_program().string();
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Running() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            finish();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads until `text` has appeared (true) or `seconds` have passed.
    bool wait_for_output(const std::string& text, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !read_some(100)) return output_.find(text) != std::string::npos;
        }
        return true;
    }
    void kill_now() { kill(pid_, SIGKILL); }
    // Ctrl-C, as the terminal sends it.
    void interrupt() { send(SIGINT); }
    void send(int signal) { kill(pid_, signal); }
    // The reader of the program's output goes away (`| head` having read
    // its lines): its next write fails.
    void close_output() {
        ::close(fd_);
        fd_ = -1;
    }
    // Waits for the end; the exit status, or -1 after a signal.
    int finish() {
        while (fd_ >= 0 && read_some(1000)) {
        }
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
    }
    const std::string& output() const { return output_; }

private:
    // False at the end of the output.
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string output_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

std::string read_file(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The embedded image as a HEX file of another model.
std::string hex_of_model(int model) {
    kavrin::ImageTable table = prog::prog();
    table.at(0x0604).at(0) = static_cast<uint8_t>(model - 5000);
    return intelhex::write_intelhex(table);
}

class ConsoleCli : public ::testing::Test {
protected:
    kavrin::testing::TestFolder folder;
    const fs::path& dir = folder.path();
    void SetUp() override { ASSERT_TRUE(fs::exists(console_program())) << console_program(); }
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
        {{"devloop"}, "devloop needs FILE.hex"},
        {{"program", "--simulate", "17"}, "--simulate needs a count from 1 to 16, not '17'"},
        {{"list", "--simulate=0"}, "--simulate needs a count from 1 to 16, not '0'"},
        {{"list", "--device", "KV000001"}, "unknown option '--device'"},
        {{"program", "--device="}, "--device needs a value"},
        {{"program", "--record"}, "--record needs a value"},
        {{"program", "--simulate", "--sim-fault", "meteor"}, "--sim-fault does not know the fault 'meteor'"},
        {{"program", "--simulate", "--sim-revision", "256"}, "--sim-revision needs a revision from 0 to 255"},
        {{"program", "--sim-fault", "no-unit"}, "--sim-revision and --sim-fault need --simulate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome outcome = run_console(c.args, dir);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
        const bool of_command = !c.args.empty() && c.args[0] != "flash";
        const std::string help = of_command ? "kavrin-console " + c.args[0] : "kavrin-console";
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

    // Every command's usage line names exactly the options its help
    // describes (list once named --serial in its usage line only).
    for (const char* command : {"program", "eeprom", "list", "log", "devloop"}) {
        SCOPED_TRACE(command);
        const Outcome help = run_console({command, "--help"}, dir);
        EXPECT_EQ(help.status, 0);
        const size_t usage_at = help.output.find("Usage: ");
        ASSERT_NE(usage_at, std::string::npos);
        const std::string usage = help.output.substr(usage_at, help.output.find('\n', usage_at) - usage_at);
        std::vector<std::string> described, in_usage;
        for (size_t at = help.output.find("\n  --"); at != std::string::npos; at = help.output.find("\n  --", at + 1))
            described.push_back(help.output.substr(at + 3, help.output.find_first_of(" \n", at + 3) - at - 3));
        for (size_t at = usage.find("[--"); at != std::string::npos; at = usage.find("[--", at + 1))
            in_usage.push_back(usage.substr(at + 1, usage.find_first_of(" ]", at + 1) - at - 1));
        EXPECT_EQ(described, in_usage) << help.output;
        EXPECT_NE(std::find(described.begin(), described.end(), "--simulate"), described.end());
        // The count of virtual units has its limits in the help.
        EXPECT_NE(help.output.find("N virtual units (1 to 16, default 1)"), std::string::npos) << help.output;
    }
}

TEST_F(ConsoleCli, bad_hex_files_end_the_run_before_any_unit_is_touched) {
    const std::string malformed = write_file("bad.hex", ":020000040000FA\n:1006000047EF52F0ZZ\n:00000001FF\n");
    const Outcome bad = run_console({"program", malformed, "--simulate"}, dir);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("bad.hex:2"), std::string::npos) << bad.output;
    EXPECT_EQ(bad.output.find("Setting up USB device"), std::string::npos);

    // The embedded image cut short at a line boundary (its last 50 lines
    // gone), and one whose data starts after the entry jump's place.
    const std::string whole = intelhex::write_intelhex(prog::prog());
    size_t cut_at = whole.size();
    for (int i = 0; i < 51; ++i) cut_at = whole.rfind('\n', cut_at - 1);
    kavrin::ImageTable no_entry = prog::prog();
    no_entry.erase(0x0600);
    const struct {
        std::string file;
        std::string error;
    } refused[] = {
        {write_file("cut.hex", whole.substr(0, cut_at + 1)),
         "cut.hex has no end record (:00000001FF): the file is incomplete"},
        {write_file("noentry.hex", intelhex::write_intelhex(no_entry)),
         "noentry.hex: The image has no entry jump at 0x0600..0x0603"},
        {write_file("above.hex", ":020000040001F9\n:0400000012345678E8\n:00000001FF\n"),
         "above.hex: The image holds no data in the application area 0x0600..0xffff"},
    };
    for (const auto& c : refused) {
        const Outcome outcome = run_console({"program", c.file, "--simulate"}, dir);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.error), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("Erase app"), std::string::npos) << outcome.output;

        // With --json the run still ends with its result event.
        const SplitOutcome json = run_console_split({"program", c.file, "--simulate", "--json"}, dir);
        EXPECT_EQ(json.status, 1);
        const auto events = lines_of(json.out);
        ASSERT_EQ(events.size(), 1u) << json.out << json.err;
        const auto result = nlohmann::json::parse(events[0]);
        EXPECT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("result"), "failure");
        EXPECT_EQ(result.at("exit_status"), 1);
        EXPECT_NE(result.at("error").get<std::string>().find(c.error.substr(0, 20)), std::string::npos)
            << events[0];
    }

    // A file after a bare --simulate is the file, not the count of units.
    const Outcome missing = run_console({"program", "--simulate", (dir / "none.hex").string()}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("Error: Could not read " + (dir / "none.hex").string() + "!"),
              std::string::npos)
        << missing.output;
}

// EEPROM data in the file is not the run's to write: the program space is
// programmed and the EEPROM data named once, read once before the run.
TEST_F(ConsoleCli, eeprom_data_in_a_hex_file_is_said_and_the_rest_programmed) {
    kavrin::ImageTable table = prog::prog();
    table[0xF00000] = std::vector<uint8_t>(32, 0x5A);
    const std::string hex = write_file("eeprom.hex", intelhex::write_intelhex(table));
    const Outcome outcome = run_console({"program", hex, "--simulate"}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Status: usbconnect, success"), std::string::npos) << outcome.output;
    const std::string warning = "Warning: the HEX file has EEPROM data at 0xf00000..0xf0001f; it is not programmed.\n";
    const auto first = outcome.output.find(warning);
    ASSERT_NE(first, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(warning, first + 1), std::string::npos) << outcome.output;
}

TEST_F(ConsoleCli, programs_the_virtual_unit_with_the_embedded_image_and_a_hex_file) {
    // The application rate follows the image's model unless given.
    const Outcome embedded = run_console({"program", "--simulate", "--boot-baud", "250000"}, dir);
    EXPECT_EQ(embedded.status, 0) << embedded.output;
    EXPECT_NE(embedded.output.find("Programming from prog"), std::string::npos);
    EXPECT_NE(embedded.output.find("Baud rate: 115200/250000"), std::string::npos);
    EXPECT_NE(embedded.output.find("Status: usbconnect, success"), std::string::npos);

    // A model 5031 image as a HEX file, over the direct serial port.
    kavrin::ImageTable table = prog::prog();
    table.at(0x0604).at(0) = 31;
    const std::string hex = write_file("app.hex", intelhex::write_intelhex(table));
    const Outcome file = run_console({"program", hex, "--simulate", "--serial", "--boot-baud", "250000"}, dir);
    EXPECT_EQ(file.status, 0) << file.output;
    EXPECT_NE(file.output.find("Programming: " + hex), std::string::npos);
    EXPECT_NE(file.output.find("Baud rate: 4800/250000"), std::string::npos);
    EXPECT_NE(file.output.find("Fileinfo: hardwareID=5031"), std::string::npos);
}

TEST_F(ConsoleCli, eeprom_dump_of_the_virtual_unit_lands_in_the_working_directory) {
    const Outcome outcome = run_console({"eeprom", "--simulate"}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    ASSERT_TRUE(fs::exists(dir / "eeprom.txt"));
    EXPECT_GT(fs::file_size(dir / "eeprom.txt"), 32u * 16 * 3);
}

// -q: standard output holds the result alone, whatever the run said on the
// way (that goes to standard error before the run, to the detail log during
// it); off a terminal without -q the request lines stay and nothing is drawn.
TEST_F(ConsoleCli, quiet_prints_the_result_alone_and_off_a_terminal_nothing_is_drawn) {
    const SplitOutcome program = run_console_split({"program", "--simulate", "-q"}, dir);
    EXPECT_EQ(program.status, 0) << program.err;
    EXPECT_EQ(program.out.substr(0, program.out.find('\n')),
              "Unit             Model Revision Bootloader Result      Failure stage Seconds");
    EXPECT_NE(program.out.find("\nKV000001         5047  1        2.2        success     -"), std::string::npos);
    EXPECT_EQ(std::count(program.out.begin(), program.out.end(), '\n'), 2) << program.out;
    // The request lines went to the detail log.
    bool detail_has_requests = false;
    for (const auto& entry : fs::directory_iterator(dir / "kavrin-logs")) {
        std::stringstream text;
        text << std::ifstream(entry.path()).rdbuf();
        if (entry.path().filename().string().find("-program-log.txt") != std::string::npos)
            detail_has_requests = text.str().find(" cmd_write_flash: 0x00") != std::string::npos;
    }
    EXPECT_TRUE(detail_has_requests);

    const SplitOutcome eeprom = run_console_split({"eeprom", "--simulate", "--quiet"}, dir);
    EXPECT_EQ(eeprom.status, 0) << eeprom.err;
    std::stringstream dump;
    dump << std::ifstream(dir / "eeprom.txt").rdbuf();
    EXPECT_EQ(eeprom.out, dump.str());

    const Outcome plain = run_console({"program", "--simulate"}, dir);
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("cmd_write_flash: 0x00c200 0x0400 receive: len=1"), std::string::npos);
    EXPECT_EQ(plain.output.find("\x1b["), std::string::npos);
    EXPECT_EQ(plain.output.find("Details: "), std::string::npos);

    const Outcome both = run_console({"program", "--simulate", "-v", "-q"}, dir);
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.output.find("kavrin-console: -v and -q do not go together"), std::string::npos);
}

TEST_F(ConsoleCli, program_all_programs_every_virtual_unit_and_appends_one_record_line_each) {
    const std::string record = write_file("record.jsonl", "{\"earlier\":1}\n");
    const Outcome outcome = run_console({"program", "--all", "--simulate", "3", "--record", record}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Programming 3 units at once."), std::string::npos);
    for (const char* id : {"KV000001", "KV000002", "KV000003"}) {
        EXPECT_NE(outcome.output.find(std::string(id) + std::string(9 - std::string(id).size() + 8, ' ') +
                                      "5047  1        2.2        success     -"),
                  std::string::npos)
            << id << outcome.output.substr(outcome.output.rfind("Unit"));
        // The worker's lines carry its unit's id.
        EXPECT_NE(outcome.output.find(std::string("[") + id + "] Erase app : 0x0600->0xbfd4"), std::string::npos);
    }
    const auto lines = lines_of(read_file(record));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"earlier\":1}");
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(j.at("result"), "success");
        EXPECT_EQ(j.at("model"), 5047);
        EXPECT_EQ(j.at("image_version"), prog::ver);
        EXPECT_EQ(j.at("image_revision_id"), prog::gitrev);
    }
}

TEST_F(ConsoleCli, json_events_parse_line_by_line_while_the_console_goes_to_standard_error) {
    const SplitOutcome outcome =
        run_console_split({"program", "--simulate", "3", "--device", "KV000002", "--json"}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("Programming from prog"), std::string::npos);
    std::vector<std::string> phases;
    size_t last_write = 0, write_total = 0;
    std::optional<nlohmann::json> result;
    for (const auto& l : lines_of(outcome.out)) {
        SCOPED_TRACE(l);
        const auto j = nlohmann::json::parse(l);  // throws, and fails the test, on a line that is no JSON
        if (j.at("event") == "phase") phases.push_back(j.at("phase"));
        if (j.at("event") == "progress" && j.at("phase") == "write") {
            EXPECT_GE(j.at("done").get<size_t>(), last_write);
            last_write = j.at("done");
            write_total = j.at("total");
        }
        if (j.at("event") == "result") result = j;
    }
    EXPECT_EQ(phases,
              (std::vector<std::string>{"link", "entry", "check", "image", "erase", "write", "verify", "start"}));
    // No event names a unit as null: the wait for one names none at all.
    EXPECT_EQ(outcome.out.find("\"unit\":null"), std::string::npos) << outcome.out;
    EXPECT_EQ(write_total, 48u * 1024);
    EXPECT_EQ(last_write, write_total);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("unit"), "KV000002");  // the unit asked for, of three
    EXPECT_EQ(result->at("result"), "success");
    EXPECT_EQ(result->at("started"), true);
    EXPECT_EQ(result->at("exit_status"), 0);
    EXPECT_EQ(result->at("run"), "full");
    EXPECT_EQ(result->at("blocks_written"), 48);
}

// --changed reaches the run: a unit fresh from the factory holds another
// model's application, so the run says so in one line and writes it all.
TEST_F(ConsoleCli, program_changed_on_a_factory_unit_falls_back_to_the_full_run) {
    const SplitOutcome outcome = run_console_split({"program", "--simulate", "--changed", "--json"}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("Changed blocks: the unit holds an image of model "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("; falling back to the full run.\n"), std::string::npos);
    const auto lines = lines_of(outcome.out);
    ASSERT_FALSE(lines.empty());
    const auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("run"), "full");
    EXPECT_EQ(result.at("blocks_written"), 48);
}

TEST_F(ConsoleCli, list_names_every_virtual_bridge_and_adapter) {
    const SplitOutcome bridges = run_console_split({"list", "--simulate", "2", "--json"}, dir);
    EXPECT_EQ(bridges.status, 0) << bridges.err;
    const auto listed = nlohmann::json::parse(bridges.out);
    ASSERT_EQ(listed.size(), 2u) << bridges.out;
    EXPECT_EQ(listed[1].at("type"), "bridge");
    EXPECT_EQ(listed[1].at("id"), "KV000002");
    EXPECT_EQ(listed[1].at("path"), "sim-hidraw1");
    EXPECT_EQ(listed[1].at("held_by_another_program"), false);

    const Outcome adapters = run_console({"list", "--simulate", "--serial"}, dir);
    EXPECT_EQ(adapters.status, 0);
    EXPECT_NE(adapters.output.find("adapter  /dev/ttyUSB0         KVA00001         no"), std::string::npos)
        << adapters.output;
}

// Each failure kind has an exit status of its own; the table in --help and in
// the console's documentation (docs/console.md) is the same, and the ones the
// console alone can bring about are brought about here.
TEST_F(ConsoleCli, exit_statuses_tell_failure_kinds_apart_and_are_documented) {
    const std::vector<std::string> table = {
        "0  success", "1  failure", "2  wrong arguments", "3  no unit found",
        "4  wrong hardware", "5  the bootloader was not entered", "6  erase or write failed",
        "7  the read-back differs", "8  the unit did not start", "9  the unit was unplugged",
        "10 the unit's bootloader version is not supported", "11 the record file cannot be written"};
    const Outcome help = run_console({"--help"}, dir);
    const Outcome program_help = run_console({"program", "--help"}, dir);
    const std::string documented = read_file(fs::path(KAVRIN_SOURCE_DIR) / "docs" / "console.md");
    for (const auto& row : table) {
        EXPECT_NE(help.output.find(row), std::string::npos) << row;
        EXPECT_NE(program_help.output.find(row), std::string::npos) << row;
        EXPECT_NE(documented.find("| " + row.substr(0, row.find(' ')) + " |"), std::string::npos) << row;
    }

    // No bridge on this computer.
    const Outcome none = run_console({"program", "--all"}, dir);
    EXPECT_EQ(none.status, 3) << none.output;
    EXPECT_NE(none.output.find("program: Error! No unit found."), std::string::npos);

    // A model the model table does not know: the virtual unit is a 5047, and
    // its check refuses the image as a real unit's would.
    const std::string other = write_file("other.hex", hex_of_model(5040));
    const Outcome wrong = run_console({"program", other, "--simulate"}, dir);
    EXPECT_EQ(wrong.status, 4) << wrong.output;
    EXPECT_NE(wrong.output.find("Error: Wrong hardware! (40!=47)"), std::string::npos);
    EXPECT_EQ(wrong.output.find("Erase app"), std::string::npos);
}

// --simulate shows every outcome a station's scripts must handle: the
// virtual unit has a revision of its own, and a fault strikes at a named
// moment. Each exit status of a run is reached, and named in --help.
TEST_F(ConsoleCli, simulated_faults_reach_every_exit_status_of_a_run) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* line;  // a console line that says what happened
    } cases[] = {
        {{}, 0, "Status: usbconnect, success"},
        {{"--sim-fault", "no-unit"}, 3, "init: Error! No USB device found."},
        {{"--sim-revision", "2"}, 4, "Error: Wrong revision!"},
        {{"--sim-fault", "no-bootloader"}, 5, "connect_bootloader: ERROR! Failed connecting to the boot loader."},
        {{"--sim-fault", "erase-refused"}, 6, "cmd_erase_flash: Error!"},
        {{"--sim-fault", "write-refused"}, 6, "cmd_write_flash: Error!"},
        {{"--sim-fault", "reply-lost"}, 7, "Read-back too short"},
        {{"--sim-fault", "start-refused"}, 8, "but the unit is still in its bootloader"},
        {{"--sim-fault", "unplugged-erase"}, 9, "program_unit: Error! USB disconnect."},
        {{"--sim-fault", "unplugged-write"}, 9, "program_unit: Error! USB disconnect."},
        {{"--sim-fault", "old-bootloader"}, 10, "Error! The version of the boot loader is not supported."},
        // A busy computer: the unit is programmed all the same.
        {{"--sim-fault", "late-unlock"}, 0, "trying the entry again (1 of 2)."},
        {{"--sim-fault", "slow-reader"}, 0, "reading on from 0x000600 in requests of 0x0400 bytes."},
    };
    const Outcome help = run_console({"program", "--help"}, dir);
    for (const auto& c : cases) {
        std::vector<std::string> args = {"program", "--simulate", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const SplitOutcome outcome = run_console_split(args, dir);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_NE(outcome.err.find(c.line), std::string::npos) << outcome.err;
        const auto events = lines_of(outcome.out);
        ASSERT_FALSE(events.empty());
        const auto result = nlohmann::json::parse(events.back());
        EXPECT_EQ(result.at("event"), "result");
        EXPECT_EQ(result.at("exit_status"), c.status);
        EXPECT_EQ(result.at("started"), c.status == 0);
        if (c.args.size() == 2 && c.args[0] == "--sim-fault") {
            EXPECT_NE(help.output.find(c.args[1]), std::string::npos) << "not in the help: " << c.args[1];
        }
    }
    // The dump follows the same table.
    const Outcome eeprom = run_console({"eeprom", "--simulate", "--sim-fault", "no-bootloader"}, dir);
    EXPECT_EQ(eeprom.status, 5) << eeprom.output;
    EXPECT_EQ(run_console({"eeprom", "--simulate", "--sim-fault", "old-bootloader"}, dir).status, 10);
    fs::create_directories(dir / "eeprom.txt");  // the dump cannot be written: not a success
    const Outcome unwritten = run_console({"eeprom", "--simulate"}, dir);
    EXPECT_EQ(unwritten.status, 1) << unwritten.output;
    EXPECT_NE(unwritten.output.find("cmd_read_eeprom: Error! Could not write eeprom.txt"), std::string::npos);
}

// The file is read once: one rebuilt while the program waits for the unit
// does not get programmed (nor at the first file's application rate).
TEST_F(ConsoleCli, a_hex_file_is_read_once_before_the_unit_is_waited_for) {
    const std::string path = write_file("app.hex", hex_of_model(5031));
    Running run({"program", path, "--simulate"}, dir);
    ASSERT_TRUE(run.wait_for_output("Simulation: a virtual unit is plugged in after", 30)) << run.output();
    write_file("app.hex", hex_of_model(5047));
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_NE(run.output().find("Fileinfo: hardwareID=5031"), std::string::npos);
    EXPECT_EQ(run.output().find("hardwareID=5047"), std::string::npos);
}

// An empty image would erase the unit's application and write blank blocks.
TEST_F(ConsoleCli, an_image_without_application_data_is_refused_before_the_unit_is_touched) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", " has no end record (:00000001FF): the file is incomplete"},
        {":020000040000FA\n:0400000012345678E8\n:00000001FF\n",
         ": The image holds no data in the application area 0x0600..0xffff; nothing is programmed."},
    };
    for (const auto& c : cases)
    for (const char* command : {"program", "devloop"}) {
        SCOPED_TRACE(command);
        const std::string path = write_file("empty.hex", c.text);
        const Outcome outcome = run_console({command, path, "--simulate"}, dir);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(path + c.error), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("Setting up USB device"), std::string::npos);
        EXPECT_EQ(outcome.output.find("Erase app"), std::string::npos);
    }
}

// The record file is checked before any unit is touched; a line lost after
// a run (the file may grow no further) is an exit status and an event of its
// own, and a write that failed half-way is cut back. A last line without its
// line end gets one before the next line.
TEST_F(ConsoleCli, record_that_cannot_be_written_is_never_a_silent_success) {
    for (const std::string& record : {(dir / "no" / "such" / "r.jsonl").string(), dir.string()}) {
        const SplitOutcome outcome = run_console_split({"program", "--simulate", "--record", record, "--json"}, dir);
        EXPECT_EQ(outcome.status, 11) << outcome.err;
        EXPECT_NE(outcome.err.find("program: Error! Cannot open the record file " + record + " for appending: "),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("Simulation:"), std::string::npos) << "a unit was touched";
        const auto events = lines_of(outcome.out);
        ASSERT_EQ(events.size(), 1u) << outcome.out;
        EXPECT_EQ(nlohmann::json::parse(events[0]).at("exit_status"), 11);
    }

    const std::string unended = write_file("unended.jsonl", "{\"pre\":1}");
    EXPECT_EQ(run_console({"program", "--simulate", "--record", unended}, dir).status, 0);
    const auto lines = lines_of(read_file(unended));
    ASSERT_EQ(lines.size(), 2u) << read_file(unended);
    EXPECT_EQ(lines[0], "{\"pre\":1}");
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("result"), "success");
    EXPECT_EQ(read_file(unended).back(), '\n');

    // A file size limit of 1 KiB (SIGXFSZ ignored, so a write past it fails
    // with EFBIG): a file of 1024 bytes takes nothing, one of 1000 bytes
    // only part of the line, which is then cut back.
    for (const size_t size : {size_t{1024}, size_t{1000}}) {
        SCOPED_TRACE(size);
        const std::string earlier = std::string(size - 1, 'x') + "\n";
        const std::string record = write_file("full.jsonl", earlier);
        const std::string command = "cd " + quoted(dir.string()) + " && trap '' XFSZ && ulimit -f 1 && " +
                                    quoted(console_program().string()) + " program --simulate --json --record " +
                                    quoted(record) + " </dev/null 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string out;
        std::array<char, 4096> buffer;
        for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
        const int raw = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(raw)) << raw;
        EXPECT_EQ(WEXITSTATUS(raw), 11) << out;
        std::optional<nlohmann::json> lost, result;
        for (const auto& l : lines_of(out)) {
            const auto j = nlohmann::json::parse(l);
            if (j.at("event") == "record_lost") lost = j;
            if (j.at("event") == "result") result = j;
        }
        ASSERT_TRUE(lost) << out;
        EXPECT_EQ(lost->at("record"), record);
        ASSERT_TRUE(result) << out;
        EXPECT_EQ(result->at("result"), "success");  // the unit itself is programmed
        EXPECT_EQ(read_file(record), earlier);       // nothing half is left
    }
}

// The record is appended a whole line at a time: a program killed in the
// middle of its runs leaves what was there, and only whole lines.
TEST_F(ConsoleCli, record_keeps_only_whole_lines_when_the_program_is_killed) {
    const std::string record = write_file("record.jsonl", "{\"earlier\":1}\n");
    {
        Running run({"program", "--all", "--simulate", "4", "--record", record}, dir);
        ASSERT_TRUE(run.wait_for_output("cmd_write_flash: 0x00b", 60)) << run.output();
        run.kill_now();
        EXPECT_EQ(run.finish(), -1);
    }
    const std::string text = read_file(record);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    EXPECT_EQ(lines.front(), "{\"earlier\":1}");
    for (const auto& l : lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

// Asked to stop during the writes of several units (Ctrl-C, or a signal
// that a script or a closed terminal sends): each run stops at its next
// safe point, is recorded and reported as interrupted, gives its bridge back
// (the virtual bridges say when one is left claimed), and the program ends
// with status 1, saying what stopped it.
void expect_a_stop_during_the_writes_records_every_run(const fs::path& dir, int signal, const std::string& said) {
    SCOPED_TRACE(said);
    const std::string record = (dir / (std::to_string(signal) + "-r.jsonl")).string();
    // On the wall clock, where the writes take seconds: on the virtual clock
    // the runs could end before the signal is sent. The units are kind about
    // the host's timing: a loaded machine must not miss the unlock window,
    // nor lose the unit's bytes while its reader waits for a turn.
    Running run({"program", "--all", "--simulate", "2", "--record", record, "--json"}, dir,
                {{"KAVRIN_VIRTUAL_TIME", std::nullopt}, {"KAVRIN_WORLD", "unlock_anywhere,repeating_announcement,transmitter_waits,unbounded_hid_input_buffer"}});
    ASSERT_TRUE(run.wait_for_output("\"event\":\"progress\",\"unit\":\"KV000001\",\"phase\":\"write\"", 120))
        << run.output();
    run.send(signal);
    EXPECT_EQ(run.finish(), 1) << run.output();
    const std::string& output = run.output();
    EXPECT_NE(output.find(said), std::string::npos) << output;
    EXPECT_EQ(output.find("is still claimed"), std::string::npos) << output;
    std::vector<nlohmann::json> results;
    for (const auto& l : lines_of(output)) {
        if (l.rfind("{\"event\":\"result\"", 0) == 0) results.push_back(nlohmann::json::parse(l));
    }
    ASSERT_EQ(results.size(), 2u) << output;
    for (const auto& result : results) {
        EXPECT_EQ(result["result"], "interrupted") << result;
        EXPECT_EQ(result["exit_status"], 1) << result;
    }
    for (const std::string unit : {"KV000001", "KV000002"}) {
        const std::regex released("\\[" + unit + "\\][^\n]*usbhid: released the cookie\\.");
        EXPECT_TRUE(std::regex_search(output, released)) << unit << "\n" << output;
    }
    const auto lines = lines_of(read_file(record));
    ASSERT_EQ(lines.size(), 2u) << read_file(record);
    std::vector<std::string> devices;
    for (const auto& l : lines) {
        const auto parsed = nlohmann::json::parse(l);
        EXPECT_EQ(parsed["result"], "interrupted") << l;
        devices.push_back(parsed["device"]);
    }
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<std::string>{"KV000001", "KV000002"}));
}

TEST_F(ConsoleCli, ctrl_c_during_the_writes_records_every_run_as_interrupted_and_frees_the_bridges) {
    expect_a_stop_during_the_writes_records_every_run(dir, SIGINT, "Ctrl-C");
}

TEST_F(ConsoleCli, sigterm_and_sighup_during_the_writes_end_as_ctrl_c_does) {
    expect_a_stop_during_the_writes_records_every_run(dir, SIGTERM, "Stopped: SIGTERM");
    expect_a_stop_during_the_writes_records_every_run(dir, SIGHUP, "Stopped: SIGHUP (the terminal was closed)");
}

// `program --all ... | head`: the reader goes away during the writes. The
// program is not killed by SIGPIPE: its next write fails, every run stops
// at its next safe point and is recorded as interrupted, status 1.
TEST_F(ConsoleCli, a_closed_output_during_the_writes_records_every_run_as_interrupted) {
    const std::string record = (dir / "r.jsonl").string();
    Running run({"program", "--all", "--simulate", "2", "--record", record}, dir,
                {{"KAVRIN_VIRTUAL_TIME", std::nullopt}, {"KAVRIN_WORLD", "unlock_anywhere,repeating_announcement,transmitter_waits,unbounded_hid_input_buffer"}});
    ASSERT_TRUE(run.wait_for_output("cmd_write_flash: 0x00b", 120)) << run.output();
    run.close_output();
    EXPECT_EQ(run.finish(), 1);
    const auto lines = lines_of(read_file(record));
    ASSERT_EQ(lines.size(), 2u) << read_file(record);
    for (const auto& l : lines) EXPECT_EQ(nlohmann::json::parse(l)["result"], "interrupted") << l;
}

// Stations share one record file: two processes programming at once append
// their lines without cutting into each other's.
TEST_F(ConsoleCli, record_lines_of_two_processes_at_once_are_whole) {
    const std::string record = (dir / "shared.jsonl").string();
    {
        Running first({"program", "--all", "--simulate", "4", "--record", record}, dir);
        Running second({"program", "--all", "--simulate", "4", "--record", record}, dir);
        EXPECT_EQ(first.finish(), 0) << first.output();
        EXPECT_EQ(second.finish(), 0) << second.output();
    }
    const std::string text = read_file(record);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 8u) << text;
    for (const auto& l : lines) {
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(l)) << l;
        EXPECT_EQ(parsed["result"], "success") << l;
    }
}

// A bench of mixed outcomes, in the record of one station: three units
// programmed; then two whose writes are refused; a HEX file refused before
// any unit is touched; a unit of another revision. `records` answers from
// it: per unit the last result and the versions before and after, per
// version the units that got it, the failures by cause.
TEST_F(ConsoleCli, records_answers_the_station_questions_from_a_bench_of_mixed_outcomes) {
    const std::string record = write_file("bench.jsonl", "{\"earlier\":1}\n");
    const std::string cut = write_file("cut.hex", ":0206000047EFC2\n");
    const struct {
        std::vector<std::string> args;
        int status;
    } bench[] = {
        {{"program", "--all", "--simulate", "3"}, 0},
        {{"program", "--all", "--simulate", "2", "--sim-fault", "write-refused"}, 6},
        {{"program", cut}, 1},
        {{"program", "--simulate", "3", "--device", "KV000003", "--sim-revision", "2"}, 4},
    };
    for (const auto& run : bench) {
        std::vector<std::string> args = run.args;
        args.insert(args.end(), {"--record", record, "--station", "bench-1"});
        const Outcome outcome = run_console(args, dir);
        ASSERT_EQ(outcome.status, run.status) << ::testing::PrintToString(args) << outcome.output;
    }
    // The refused file's line names the file and its hash.
    const auto lines = lines_of(read_file(record));
    ASSERT_EQ(lines.size(), 1u + 3u + 2u + 1u + 1u);
    const auto refused = nlohmann::json::parse(lines[6]);
    EXPECT_EQ(refused.at("image_file"), cut);
    EXPECT_EQ(refused.at("image_sha256"), *kavrin::sha256_hex(":0206000047EFC2\n"));
    EXPECT_EQ(refused.at("exit_status"), 1);
    EXPECT_EQ(refused.at("device"), nullptr);
    EXPECT_NE(refused.at("error").get<std::string>().find("has no end record"), std::string::npos);

    const Outcome summary = run_console({"records", record}, dir);
    ASSERT_EQ(summary.status, 0) << summary.output;
    const std::string& text = summary.output;
    auto has = [&text](const std::string& needle) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
    };
    has("Record " + record + ": 7 runs of 3 units at 1 station (bench-1), ");
    has("1 line is not a run's, left out (line 1)\n");
    // Per unit: the write refused after the erase leaves no application;
    // the other revision is refused before anything is erased.
    has("\nKV000001            2  failure        6  write_failed           v48 r41  none     ");
    has("\nKV000002            2  failure        6  write_failed           v48 r41  none     ");
    has("\nKV000003            2  failure        4  wrong_hardware         ");
    // Per version: the three units that got it, what they held before.
    has(kavrin::format("Version %d: 3 units\n  image app_5047.hex  sha256 %s\n", prog::ver, prog::source_sha256));
    for (const char* unit : {"KV000001", "KV000002", "KV000003"})
        has(kavrin::format("\n  %-16s v48 r41      1  ", unit));
    // Failures by cause, with the last error of each.
    has("\nwrite_failed              2  KV000001, KV000002\n"
        "  last error: cmd_write_flash: Error! 0x00c200 0x0400 not written after 10 tries: the unit answered "
        "without acknowledging it (reply 0x15 0x04).\n");
    has("\nbad_image                 1  (no unit)\n  last error: ");
    has("\nwrong_hardware            1  KV000003\n  last error: Error: Wrong revision!");

    // One station's runs, and a record that is not there.
    EXPECT_NE(run_console({"records", record, "--station", "bench-2"}, dir).output.find(": 0 runs of 0 units"),
              std::string::npos);
    const Outcome missing = run_console({"records", (dir / "none.jsonl").string()}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("records: Error! Cannot read the record file "), std::string::npos);
}
