// The table generator: a HEX file becomes the source of the unit prog.
#include <gtest/gtest.h>

#include "support/test_folder.h"

#include "support/test_folder.h"
#include <unistd.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "bootloader/image/intelhex.h"
#include "util/console.h"

namespace fs = std::filesystem;
using kavrin::ImageTable;

namespace {

// Commands that print a text or fail, for the revision command.
#ifdef _WIN32
// Windows has no printf or false: its command shell echoes (with CR LF) and
// fails instead.
std::vector<std::string> printing(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // echo adds a line end of its own, so those at the end of the text are taken off first.
    return {"cmd", "/c", "echo " + text};
}
const std::vector<std::string> FAILING = {"cmd", "/c", "exit 1"};
const std::string FAILING_ERROR = "cmd failed with exit status 1";
#else
// The text is printf's format string, so it must not contain a percent sign or a backslash that is
// meant literally.
std::vector<std::string> printing(const std::string& text) { return {"printf", text}; }
const std::vector<std::string> FAILING = {"false"};
const std::string FAILING_ERROR = "false failed with exit status 1";
#endif

// Each test gets a folder of its own with one good input, merged.hex, and a path for the generated
// source. The revision id reaches the generator in one of two ways: given passes it directly,
// command names a program whose output is used.
class imagegen : public ::testing::Test {
protected:
    // The entry at 0x05FE ends right below 0x0600, so a generator that started too early would
    // show it in the output. out_ is just a path here; no file exists there until a test or the
    // generator writes it.
    void SetUp() override {
        // A merged image: bootloader bytes, the application from 0x0600, configuration bytes.
        input_ = write("merged.hex", intelhex::write_intelhex({{0x0000, {1, 2, 3, 4}},
                                                               {0x05FE, {2, 2}},
                                                               {0x0600, {0x47, 0xEF, 0x52, 0xF0}},
                                                               {0x0604, {47, 1, 74, 0}},
                                                               {0x0608, {255, 0, 16}},
                                                               {0x300000, {8, 7}}}));
        out_ = (dir_ / "prog.cpp").string();
    }
    // An existing file is overwritten, which the failure test uses to put the same earlier output
    // back before each case.
    std::string write(const std::string& name, const std::string& text) const {
        const auto path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }
    // A file that cannot be opened reads as an empty string, so a missing output fails the
    // comparison that follows rather than stopping the test.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static intelhex::ExportOptions given(const std::string& gitrev) {
        intelhex::ExportOptions options;
        options.gitrev = gitrev;
        return options;
    }
    static intelhex::ExportOptions command(std::vector<std::string> argv) {
        intelhex::ExportOptions options;
        options.version_command = std::move(argv);
        return options;
    }

    kavrin::testing::TestFolder folder_;
    // Refers into folder_ and must stay declared after it, since members are initialised in the
    // order of their declaration.
    const fs::path& dir_ = folder_.path();
    std::string input_, out_;
};

TEST_F(imagegen, writes_the_unit) {
    kavrin::ConsoleCapture console;
    intelhex::export_to_source(input_, out_, given("abc1234"));
    EXPECT_EQ(console.text(), input_ + "\n");
    const std::string source = read(out_);
    for (const char* expected :
         {"const int hw = 5047;\n", "const int rev = 1;\n", "const int ver = 74;\n",
          "const char* const gitrev = \"abc1234\";\n", "const kavrin::ImageTable& prog()"}) {
        EXPECT_NE(source.find(expected), std::string::npos) << expected;
    }
    // Entries from 0x0600 up, configuration bytes included, in order, all decimal.
    std::regex entry(R"(\{(\d+), \{([\d, ]*)\}\},)");
    // Collects each table line as "address:bytes", so one comparison covers addresses, data and
    // order. The source is held in a named string because the regex iterator points into it.
    std::vector<std::string> entries;
    for (std::sregex_iterator it(source.begin(), source.end(), entry), end; it != end; ++it)
        entries.push_back((*it)[1].str() + ":" + (*it)[2].str());
    // 1536 is 0x0600, 1540 is 0x0604, 1544 is 0x0608 and 3145728 is 0x300000. The entries at
    // 0x0000 and 0x05FE are absent.
    EXPECT_EQ(entries, (std::vector<std::string>{"1536:71, 239, 82, 240", "1540:47, 1, 74, 0", "1544:255, 0, 16",
                                                 "3145728:8, 7"}));
}

TEST_F(imagegen, revision_from_the_version_command) {
    kavrin::ConsoleCapture console;
    // Line ends are removed from what the command prints.
    intelhex::export_to_source(input_, out_, command(printing("0a1b2c3\r\n")));
    EXPECT_NE(read(out_).find("gitrev = \"0a1b2c3\";"), std::string::npos);

    // The default command asks git about the source tree.
    intelhex::ExportOptions options;
    // Neither a revision nor a command is set here, so the default command runs in this folder.
    options.source_dir = KAVRIN_SOURCE_DIR;
    // A source tree without git history cannot answer the default command, so the rest is skipped
    // instead of failing.
    if (std::system(("git -C " + options.source_dir + " rev-parse HEAD >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "the source tree is not a git checkout";
    intelhex::export_to_source(input_, out_, options);
    // The id changes with each commit, so its form is checked: at least seven lower-case
    // hexadecimal digits.
    EXPECT_TRUE(std::regex_search(read(out_), std::regex("gitrev = \"[0-9a-f]{7,}\";")));
}

// Whatever goes wrong, be it the input, the header or the revision, the generator must throw
// HexError and leave an existing output as it was.
TEST_F(imagegen, failures_write_nothing) {
    const std::string earlier = "// an earlier good unit\n";
    // These four bytes end at 0x0603, right before the header at 0x0604. The next file has a
    // header of two bytes, with the version missing, and is refused with the same error.
    const auto no_header = write("noheader.hex", intelhex::write_intelhex({{0x0600, {1, 2, 3, 4}}}));
    const auto short_header = write("short.hex", intelhex::write_intelhex({{0x0604, {47, 1}}}));
    const auto bad = write("bad.hex", ":0406000047EF52F07F\n");
    const std::string whole = read(input_);
    // Each remaining record is valid; the missing end record is the one sign that the file was
    // cut.
    const auto cut = write("cut.hex", whole.substr(0, whole.rfind(":00000001FF")));
    const struct {
        std::string input;
        intelhex::ExportOptions options;
        std::string error;
    } cases[] = {
        {(dir_ / "missing.hex").string(), given("abc1234"), "Could not read"},
        {bad, given("abc1234"), "Crc error (126!=127)"},
        {cut, given("abc1234"), "has no end record (:00000001FF): the file is incomplete"},
        {no_header, given("abc1234"), "no image header"},
        {short_header, given("abc1234"), "no image header"},
        {input_, command(FAILING), FAILING_ERROR},
        {input_, command({"/nonexistent/git"}), "Could not run /nonexistent/git"},
        {input_, command(printing("")), "no revision id"},
        // What the command prints becomes a string constant: nothing but a revision id passes.
        {input_, command(printing("abc\";}\n")), "no revision id"},
        {input_, given("ABC1234"), "no revision id"},
    };
    // A revision passed directly is held to the same form as one from a command: ABC1234 is
    // refused for its capitals.
    for (const auto& c : cases) {
        // Restores the known content, so the comparison at the end of the loop tells whether this
        // very case touched the file.
        write("prog.cpp", earlier);
        kavrin::ConsoleCapture console;
        try {
            intelhex::export_to_source(c.input, out_, c.options);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const intelhex::HexError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(read(out_), earlier) << c.error;
    }
    // Looks for leftovers: after all the failures the folder may hold the inputs and prog.cpp, but
    // no partial or temporary file. The names are sorted because a directory is listed in no
    // particular order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.hex", "cut.hex", "merged.hex", "noheader.hex", "prog.cpp", "short.hex"}));

    // An output folder that does not exist is reported as HexError too, like a fault in the input.
    EXPECT_THROW(intelhex::export_to_source(input_, (dir_ / "no" / "prog.cpp").string(), given("abc1234")),
                 intelhex::HexError);
}

#ifndef _WIN32  // runs the tool through a POSIX shell
TEST_F(imagegen, executable_exit_statuses) {
    // The tool is looked for beside the running test program, so the test does not depend on the
    // current folder.
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "kavrin-imagegen";
    if (!fs::exists(tool)) GTEST_SKIP() << "kavrin-imagegen is not built";
    const std::string quiet = " >/dev/null 2>&1";
    // Status 2 stands for a wrong command line: no arguments, an unknown option, or no output
    // path. std::system returns a wait status, from which WEXITSTATUS takes the exit code.
    EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + quiet).c_str())), 2);
    EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + " " + input_ + " " + out_ + " --bogus" + quiet).c_str())), 2);
    EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + " " + input_ + quiet).c_str())), 2);
    // --help is no wrong argument: the usage and the options, status 0.
    const std::string help = (dir_ / "help.txt").string();
    EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + " --help >" + help + " 2>&1").c_str())), 0);
    EXPECT_NE(read(help).find("Usage: kavrin-imagegen IN.hex OUT.cpp [--source-dir DIR] [--gitrev REV] [--help]"),
              std::string::npos)
        << read(help);
    EXPECT_NE(read(help).find("  --gitrev REV     record REV instead of asking git"), std::string::npos);
    fs::remove(help);
    EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + " " + input_ + " " + out_ + " --gitrev abc1234" + quiet).c_str())), 0);
    EXPECT_NE(read(out_).find("const int hw = 5047;"), std::string::npos);
    // The arguments are well formed here but the revision id is refused, which gives status 1 and
    // not 2.
    EXPECT_EQ(WEXITSTATUS(std::system((tool.string() + " " + input_ + " " + out_ + " --gitrev XYZ" + quiet).c_str())), 1);
}
#endif

}  // namespace
