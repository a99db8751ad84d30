// Drives kavrin_upgrade.exe as a user would, from another process (under
// Wine on an X display, or on Windows): starts it, reads the window's title
// and status line, watches the waiting state, the upgrading state with a
// moving bar and the success box, reads the box's title and text, presses
// OK and takes the program's exit status. Each state is saved as a BMP of
// the screen around the window (and its box) into OUTDIR.
//   win32_window_check OUTDIR PROGRAM [ARGS...]
// Exit status 0 only when every state was seen with the right texts and the
// program ended by itself with status 0.
//   win32_window_check --close-while-upgrading PROGRAM [ARGS...]
// closes the window (as its close button does) once the run is under way:
// the program asks first; after "No" the run goes on, after "Yes" the run
// stops at its next safe point and the program ends with status 0.
//   win32_window_check --second-start PROGRAM [ARGS...]
// starts the program twice: the second start ends with status 0 and brings
// the first window to the front.
//   win32_window_check --wrong-argument PROGRAM
// starts it without a console and with a wrong argument: a box says so.
//   win32_window_check --fault F PROGRAM [ARGS...]
// starts it with --simulate --sim-fault F: the box and the status line are
// those of F's outcome, and OK ends the program with status 0.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "prog/prog.h"
#include "upgrade/close_during_run.h"
#include "upgrade/texts.h"
#include "upgrade/win32_window.h"

// After the project's headers: windows.h defines ERROR and other names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

using namespace kavrin_upgrade;

namespace {

// Real time: this program watches another process, whose clock it does not
// share. Each wait is for a state to show and is bounded generously.
constexpr ULONGLONG SHOW_LIMIT_MS = 120000;
constexpr DWORD TEXT_LIMIT_MS = 5000;

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// WM_GETTEXT across processes (the system carries the text over).
std::string text_of(HWND hwnd) {
    if (!hwnd) return {};
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, TEXT_LIMIT_MS, &length)) return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             TEXT_LIMIT_MS, &got))
        return {};
    text.resize(got);
    return narrow(text);
}

struct Search {
    DWORD process;
    const wchar_t* class_name;
    HWND found = nullptr;
};

BOOL CALLBACK find_window(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    if (process == search->process && lstrcmpW(name, search->class_name) == 0 && IsWindowVisible(hwnd)) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND top_window(DWORD process, const wchar_t* class_name) {
    Search search{process, class_name};
    EnumWindows(find_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Polls `ready` every 20 ms until it holds, the program ends or the limit.
template <class Ready>
bool wait_until(HANDLE process, Ready ready) {
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < SHOW_LIMIT_MS) {
        if (ready()) return true;
        if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) return ready();
    }
    return false;
}

// A control's text once it has one (an empty text is a window that does
// not answer yet).
std::string text_once_shown(HANDLE process, HWND hwnd) {
    std::string text;
    wait_until(process, [&] { return !(text = text_of(hwnd)).empty(); });
    return text;
}

RECT unite(RECT a, HWND other) {
    RECT b{};
    if (other && GetWindowRect(other, &b)) UnionRect(&a, &a, &b);
    return a;
}

// The screen inside `area` as a 24-bit BMP.
bool save_screen(const RECT& area, const std::string& path) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files are
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const bool copied = BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    bool written = false;
    if (copied && bits) {
        const DWORD row = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
        const DWORD image = row * static_cast<DWORD>(height);
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + image;
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            written = std::fwrite(&file, sizeof file, 1, f) == 1 &&
                      std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, f) == 1 &&
                      std::fwrite(bits, 1, image, f) == image;
            written = std::fclose(f) == 0 && written;
        }
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return written;
}

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok:  " : "FAIL:", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

std::wstring command_line(int argc, char** argv, int first) {
    std::wstring command;
    for (int i = first; i < argc; ++i) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, nullptr, 0);
        std::wstring arg(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, arg.data(), n);
        if (!command.empty()) command += L' ';
        command += L'"' + arg + L'"';
    }
    return command;
}

// `inherit`: the child writes to this program's console or files; without,
// it has none, as when started from a shortcut.
bool start(std::wstring command, bool inherit, PROCESS_INFORMATION& child) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES;  // all three none
    }
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, inherit ? 0 : DETACHED_PROCESS, nullptr,
                       nullptr, &startup, &child))
        return true;
    std::fprintf(stderr, "win32_window_check: cannot start the program (error %lu)\n", GetLastError());
    return false;
}

// The exit status once the program ended by itself, or none.
std::optional<DWORD> wait_for_end(PROCESS_INFORMATION& child) {
    const bool ended = WaitForSingleObject(child.hProcess, static_cast<DWORD>(SHOW_LIMIT_MS)) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(child.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return ended ? std::optional<DWORD>(code) : std::nullopt;
}

int result() {
    std::printf("%s\n", failures ? "window check: FAILED" : "window check: passed");
    return failures ? 1 : 0;
}

// A second start while a window is open: it ends with status 0 and brings
// the first window to the front; one window stays.
int check_second_start(int argc, char** argv) {
    PROCESS_INFORMATION first{};
    if (!start(command_line(argc, argv, 2), true, first)) return 1;
    HWND window = nullptr;
    check(wait_until(first.hProcess, [&] { return (window = top_window(first.dwProcessId, WIN32_WINDOW_CLASS)); }),
          "the first window opens");
    // Another window of the system's in front of it.
    HWND other = CreateWindowExW(0, L"STATIC", L"in front", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    SetForegroundWindow(other);
    PROCESS_INFORMATION second{};
    if (start(command_line(argc, argv, 2), true, second)) {
        const DWORD second_id = second.dwProcessId;
        const auto code = wait_for_end(second);
        check(code.has_value(), "the second start ends by itself");
        check(code == 0u, "the second start's exit status " + std::to_string(code.value_or(99)));
        check(!top_window(second_id, WIN32_WINDOW_CLASS), "the second start opened no window");
    }
    check(IsWindow(window), "the first window is still open");
    check(GetForegroundWindow() == window, "the first window is in front");
    if (other) DestroyWindow(other);
    PostMessageW(window, WM_CLOSE, 0, 0);
    // The unit is plugged in after a while: a run that began meanwhile asks
    // before closing (Yes), one that ended shows its box (OK).
    wait_until(first.hProcess, [&] {
        if (HWND box = top_window(first.dwProcessId, L"#32770")) {
            PostMessageW(box, WM_COMMAND, IDYES, 0);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        return false;
    });
    const auto code = wait_for_end(first);
    check(code == 0u, "the first window closes, status " + std::to_string(code.value_or(99)));
    return result();
}

// A wrong argument with no console to say it on: a box says it, and the
// program ends with status 2 after OK.
int check_wrong_argument(int argc, char** argv) {
    FreeConsole();  // nothing for the program to attach to (this program's output is a pipe or file)
    PROCESS_INFORMATION child{};
    if (!start(command_line(argc, argv, 2) + L" --no-such-argument", false, child)) return 1;
    HWND box = nullptr;
    check(wait_until(child.hProcess, [&] { return (box = top_window(child.dwProcessId, L"#32770")); }),
          "a box opens");
    const std::string text = box ? text_once_shown(child.hProcess, GetDlgItem(box, 0xFFFF)) : "";
    check(text.find("unknown argument '--no-such-argument'") != std::string::npos, "the box says: " + text);
    if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
    const auto code = wait_for_end(child);
    check(code == 2u, "exit status " + std::to_string(code.value_or(99)));
    return result();
}

// The outcome each fault of the virtual unit ends in; a busy computer's
// faults still program the good unit.
std::optional<cmd::StatusCode> outcome_code_of(const std::string& fault) {
    static const std::pair<const char*, const char*> codes[] = {
        {"no-bootloader", "error"},           {"old-bootloader", "error"},  {"erase-refused", "error"},
        {"write-refused", "error"},           {"reply-lost", "error"},      {"unplugged-erase", "usbdisconnect"},
        {"unplugged-write", "usbdisconnect"}, {"start-refused", "not_started"}, {"late-unlock", "success"},
        {"slow-reader", "success"},         {"silent-application", "success"},
    };
    for (const auto& [name, code] : codes)
        if (fault == name) return cmd::StatusCode{code};
    return std::nullopt;
}

// A simulated fault: the window reaches that fault's box, with the status
// line behind it, and OK ends the program.
int check_fault(int argc, char** argv) {
    const std::string fault = argv[2];
    const auto code = outcome_code_of(fault);
    const auto outcome = code ? final_outcome(*code, prog::ver, false) : std::nullopt;
    if (!outcome) {
        std::fprintf(stderr, "win32_window_check: no outcome known for the fault '%s'\n", fault.c_str());
        return 2;
    }
    PROCESS_INFORMATION child{};
    const std::wstring fault_wide(fault.begin(), fault.end());  // the names are ASCII
    if (!start(command_line(argc, argv, 3) + L" --simulate --sim-fault " + fault_wide, true, child)) return 1;
    HWND window = nullptr;
    check(wait_until(child.hProcess, [&] { return (window = top_window(child.dwProcessId, WIN32_WINDOW_CLASS)); }),
          "the window opens");
    HWND box = nullptr;
    check(wait_until(child.hProcess, [&] { return (box = top_window(child.dwProcessId, L"#32770")); }),
          "a box opens");
    if (box) {
        const std::string title = text_once_shown(child.hProcess, box);
        const std::string text = text_once_shown(child.hProcess, GetDlgItem(box, 0xFFFF));
        check(title == outcome->box_title, fault + ": box title: " + title);
        check(text == outcome->box_text, fault + ": box text: " + text);
        check(text_of(GetDlgItem(window, ID_STATUS)) == outcome->status,
              fault + ": status behind the box: " + text_of(GetDlgItem(window, ID_STATUS)));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    const auto status = wait_for_end(child);
    check(status == 0u, fault + ": exit status after OK " + std::to_string(status.value_or(99)));
    return result();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "Usage: win32_window_check OUTDIR|--close-while-upgrading|--second-start|--wrong-argument "
                     "PROGRAM [ARGS...]\n       win32_window_check --fault F PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string folder = argv[1];
    if (folder == "--second-start") return check_second_start(argc, argv);
    if (folder == "--wrong-argument") return check_wrong_argument(argc, argv);
    if (folder == "--fault") return argc >= 4 ? check_fault(argc, argv) : 2;
    const bool close_early = folder == "--close-while-upgrading";
    PROCESS_INFORMATION child{};
    if (!start(command_line(argc, argv, 2), true, child)) return 1;

    HWND window = nullptr;
    check(wait_until(child.hProcess, [&] { return (window = top_window(child.dwProcessId, WIN32_WINDOW_CLASS)); }),
          "the window opens");
    HWND status = window ? GetDlgItem(window, ID_STATUS) : nullptr;
    HWND bar = window ? GetDlgItem(window, ID_BAR) : nullptr;
    if (window) {
        // A window just made may not take messages yet on a busy machine
        // (its thread is still setting up): read it once it does.
        WaitForInputIdle(child.hProcess, static_cast<DWORD>(SHOW_LIMIT_MS));
        const std::string title = text_once_shown(child.hProcess, window);
        check(title == window_title(prog::hw, prog::ver, false), "title: " + title);
        RECT client{};
        GetClientRect(window, &client);
        check(client.right > 0 && client.bottom > 0, "client area " + std::to_string(client.right) + " x " +
                                                         std::to_string(client.bottom));
        check((GetWindowLongW(window, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX)) == 0,
              "fixed size: no sizing frame, no maximize box");
        check(text_once_shown(child.hProcess, GetDlgItem(window, ID_LABEL)) == instruction_text(*model_sentence(prog::hw)),
              "the instructions");
        const std::string first = text_once_shown(child.hProcess, status);
        // The unit is plugged in after a delay the caller chose long enough
        // (KAVRIN_SIMULATE_PLUG_AFTER) for the window to be seen waiting.
        check(first == STATUS_WAITING_FIRST, "waiting: " + first);
        RECT area{};
        GetWindowRect(window, &area);
        if (!close_early) check(save_screen(area, folder + "\\win32-waiting.bmp"), "screenshot of the waiting window");
    }

    if (status) {
        const bool upgrading = wait_until(child.hProcess, [&] { return text_of(status) == STATUS_UPGRADING; });
        check(upgrading, "upgrading: " + text_of(status));
        const auto position = [&] { return static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)); };
        const int seen = position();
        int now = seen;
        const bool moves = wait_until(child.hProcess, [&] { return (now = position()) != seen && now != 0; });
        check(moves, "the bar moves: " + std::to_string(seen) + " -> " + std::to_string(now));
        if (close_early) {
            // Closing asks first; "No" keeps the run going.
            HWND question = nullptr;
            PostMessageW(window, WM_CLOSE, 0, 0);
            check(wait_until(child.hProcess, [&] { return (question = top_window(child.dwProcessId, L"#32770")); }),
                  "closing during the run asks first");
            {
                const std::string title = text_once_shown(child.hProcess, question);
                check(title == CLOSE_QUESTION_TITLE, "the question's title: " + title);
            }
            check(GetDlgItem(question, IDYES) && GetDlgItem(question, IDNO), "the question has Yes and No");
            PostMessageW(question, WM_COMMAND, IDNO, 0);
            check(wait_until(child.hProcess, [&] { return !IsWindow(question); }), "No closes the question");
            check(IsWindow(window) && text_of(status) == STATUS_UPGRADING, "after No the run goes on: " + text_of(status));
            // "Yes": the run stops at its next safe point and the program ends.
            PostMessageW(window, WM_CLOSE, 0, 0);
            check(wait_until(child.hProcess, [&] { return (question = top_window(child.dwProcessId, L"#32770")); }),
                  "closing again asks again");
            PostMessageW(question, WM_COMMAND, IDYES, 0);
            const bool ended = WaitForSingleObject(child.hProcess, static_cast<DWORD>(SHOW_LIMIT_MS)) == WAIT_OBJECT_0;
            DWORD code = 1;
            if (!ended) TerminateProcess(child.hProcess, 1);
            GetExitCodeProcess(child.hProcess, &code);
            check(ended, "the program ends when its window is closed anyway during the run");
            check(ended && code == 0, "exit status " + std::to_string(code));
            std::printf("%s\n", failures ? "window check: FAILED" : "window check: passed");
            return failures ? 1 : 0;
        }
        // For the picture, a bar that shows (not a check: the run may end first).
        wait_until(child.hProcess, [&] { return position() >= 150 || text_of(status) != STATUS_UPGRADING; });
        RECT area{};
        GetWindowRect(window, &area);
        check(save_screen(area, folder + "\\win32-upgrading.bmp"), "screenshot of the upgrading window");
    }

    HWND box = nullptr;
    check(wait_until(child.hProcess, [&] { return (box = top_window(child.dwProcessId, L"#32770")); }),
          "a box opens");
    if (box) {
        const auto outcome = final_outcome(cmd::SUCCESS, prog::ver, false);
        const std::string title = text_once_shown(child.hProcess, box);
        const std::string text = text_once_shown(child.hProcess, GetDlgItem(box, 0xFFFF));  // the box's text
        check(title == outcome->box_title, "box title: " + title);
        check(text == outcome->box_text, "box text: " + text);
        check(text_of(status) == STATUS_SUCCESS, "status behind the box: " + text_of(status));
        check(status && SendMessageW(bar, PBM_GETPOS, 0, 0) == 0, "the bar is empty");
        RECT area{};
        GetWindowRect(window, &area);
        check(save_screen(unite(area, box), folder + "\\win32-success.bmp"), "screenshot of the success box");
        HWND ok = GetDlgItem(box, IDOK);
        check(ok && text_of(ok).find("OK") != std::string::npos, "the box's one button: " + text_of(ok));
        PostMessageW(ok ? ok : box, ok ? BM_CLICK : WM_COMMAND, ok ? 0 : IDOK, 0);
    }

    const bool ended = WaitForSingleObject(child.hProcess, static_cast<DWORD>(SHOW_LIMIT_MS)) == WAIT_OBJECT_0;
    DWORD status_code = 1;
    if (!ended) TerminateProcess(child.hProcess, 1);
    GetExitCodeProcess(child.hProcess, &status_code);
    check(ended, "the program ends after OK");
    check(ended && status_code == 0, "exit status " + std::to_string(status_code));
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::printf("%s\n", failures ? "window check: FAILED" : "window check: passed");
    return failures ? 1 : 0;
}
