// File names beyond ASCII as a Windows console shows them: a console
// program's line is read back from the console's screen, character by
// character, as the user sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace {

std::wstring program_beside_this_one(const wchar_t* name) {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// Everything on the console's screen, lines joined by '\n' (trailing
// blanks of each line dropped).
std::wstring screen_text(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return {};
    std::wstring text;
    const SHORT width = info.dwSize.X;
    std::vector<wchar_t> line(static_cast<size_t>(width));
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(console, line.data(), width, COORD{0, row}, &got)) return {};
        std::wstring part(line.data(), got);
        part.erase(part.find_last_not_of(L' ') + 1);
        text += part + L'\n';
    }
    return text;
}

std::string utf8(const std::wstring& wide) {
    std::string text(static_cast<size_t>(wide.size() * 4), '\0');
    text.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                        text.data(), static_cast<int>(text.size()), nullptr, nullptr)));
    return text;
}

// Runs `command` with its output on `console` and waits for its end.
DWORD run_on_console(std::wstring command, HANDLE console) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = console;
    startup.hStdError = console;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
        return 0xFFFFFFFF;
    WaitForSingleObject(child.hProcess, 60000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code;
}

TEST(WindowsConsoleText, FileNamesBeyondAsciiShowAsTheyAre) {
    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    // A console whose screen cannot be read back (Wine's console without a
    // display keeps none) cannot show anything here.
    DWORD written = 0;
    WriteConsoleW(console, L"screen check\r\n", 14, &written, nullptr);
    if (screen_text(console).find(L"screen check") == std::wstring::npos) {
        CloseHandle(console);
        FreeConsole();
        GTEST_SKIP() << "this console's screen cannot be read back";
    }
    const std::wstring merge = program_beside_this_one(L"kavrin-merge.exe");
    for (const std::wstring name : {L"прошивка 1.hex", L"测试.hex", L"nicht da ü.hex"}) {
        // The file does not exist: the tool names it in its error line.
        const DWORD code =
            run_on_console(L"\"" + merge + L"\" \"" + name + L"\" \"" + name + L"\" \"out.hex\"", console);
        EXPECT_NE(code, 0u);
        const std::wstring expected = L"Error: Could not read " + name + L"!";
        EXPECT_NE(screen_text(console).find(expected), std::wstring::npos)
            << "the console shows no line with the file's name (code " << code << "); it shows:\n"
            << utf8(screen_text(console));
    }
    CloseHandle(console);
    FreeConsole();
}

}  // namespace
