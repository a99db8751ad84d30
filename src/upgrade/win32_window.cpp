#include "upgrade/win32_window.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "bootloader/link/msg.h"
#include "util/win32.h"
#include "upgrade/close_during_run.h"
#include "upgrade/program_end.h"
#include "upgrade/resources.h"
#include "upgrade/window_model.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/windows_version.h"

// After the project's headers: windows.h defines ERROR and other names.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

namespace kavrin_upgrade {

namespace {

constexpr UINT_PTR POLL_TIMER = 1;
constexpr UINT_PTR BAR_TIMER = 2;
// A worker asks the window's thread to end the program (wParam: status).
constexpr UINT WM_END_PROGRAM = END_PROGRAM_MESSAGE;
static_assert(WM_END_PROGRAM == WM_APP + 1);
constexpr int BAR_HEIGHT = 20;  // the bar's own height; its row is at least 30 with the margins

COLORREF colour(Rgb c) { return RGB(c.r, c.g, c.b); }

// The window's dots per inch: per monitor where the system tells it.
UINT window_dpi(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get_dpi && hwnd) {
        if (const UINT dpi = get_dpi(hwnd)) return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The outer size for a client area of width x height at `dpi`.
SIZE outer_size(int width, int height, DWORD style, DWORD ex_style, UINT dpi) {
    RECT rect{0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
    using AdjustFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust_for_dpi = reinterpret_cast<AdjustFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    if (adjust_for_dpi) {
        adjust_for_dpi(&rect, style, FALSE, ex_style, dpi);
    } else {
        AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    }
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

std::vector<std::wstring> lines_of(const std::vector<std::string>& texts) {
    std::vector<std::wstring> lines;
    for (const auto& text : texts) {
        size_t start = 0;
        for (;;) {
            const size_t end = text.find('\n', start);
            lines.push_back(widen_text(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return lines;
}

// "Times" is Times New Roman on Windows; an empty family is the system's
// message font. The size steps down until the longest line fits `width`
// (fit_points).
HFONT make_font(const FontSpec& spec, const std::vector<std::wstring>& lines, int width, UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    std::wstring family = metrics.lfMessageFont.lfFaceName;
    if (spec.family == "Times") {
        family = L"Times New Roman";
    } else if (!spec.family.empty()) {
        family = widen_text(spec.family);
    }
    auto create = [&](double points) {
        LOGFONTW lf{};
        lf.lfHeight = -static_cast<LONG>(points * dpi / 72.0 + 0.5);
        lf.lfWeight = FW_NORMAL;
        lf.lfCharSet = DEFAULT_CHARSET;
        lf.lfQuality = CLEARTYPE_QUALITY;
        // Where Times New Roman is missing, the font mapper picks another serif face.
        if (spec.family == "Times") lf.lfPitchAndFamily = VARIABLE_PITCH | FF_ROMAN;
        lstrcpynW(lf.lfFaceName, family.c_str(), LF_FACESIZE);
        return CreateFontIndirectW(&lf);
    };
    HDC dc = GetDC(nullptr);
    const double points = fit_points(spec.points, width, [&](double size) {
        HFONT font = create(size);
        HGDIOBJ old = SelectObject(dc, font);
        int widest = 0;
        for (const auto& line : lines) {
            SIZE extent{};
            GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &extent);
            widest = std::max<int>(widest, extent.cx);
        }
        SelectObject(dc, old);
        DeleteObject(font);
        return widest;
    });
    ReleaseDC(nullptr, dc);
    return create(points);
}

// The height of `text` drawn with `font` in `width` pixels.
int text_height(HFONT font, const std::wstring& text, int width) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    RECT rect{0, 0, width, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, DT_CALCRECT | DT_LEFT | DT_NOPREFIX | DT_WORDBREAK);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return rect.bottom - rect.top;
}

class Win32Window final : public WindowFace {
public:
    explicit Win32Window(const Win32GuiOptions& options)
        : model(options.hw, options.ver, batch_mode, options.run,
                [this](const std::shared_ptr<cmd::StatusQueue>& queue, const RunFunction& run) {
                    // A program that is ending starts no further run (batch mode's next unit).
                    if (!ending && !stopping) start_background_worker(queue, stoppable_run(run, run_stop));
                },
                Words::Window, options.unplug_wait),
          status_brush(CreateSolidBrush(colour(STATUS_BACKGROUND))) {}
    ~Win32Window() override {
        delete_fonts();
        DeleteObject(status_brush);
    }

    bool create(HINSTANCE instance) {
        const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // no resizing, no maximize
        hwnd = CreateWindowExW(0, WIN32_WINDOW_CLASS, widen_text(model.title()).c_str(), style, CW_USEDEFAULT,
                               CW_USEDEFAULT, WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, instance, this);
        if (!hwnd) return false;
        dpi = window_dpi(hwnd);
        const SIZE size = outer_size(WINDOW_WIDTH, WINDOW_HEIGHT, style, 0, dpi);
        SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

        const DWORD label_style = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
        label = CreateWindowExW(0, L"STATIC", widen_text(model.label_text()).c_str(), label_style, 0, 0, 0, 0, hwnd,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_LABEL)), instance, nullptr);
        if (model.valid_image()) {
            status = CreateWindowExW(0, L"STATIC", L"", label_style | SS_LEFTNOWORDWRAP, 0, 0, 0, 0, hwnd,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_STATUS)), instance, nullptr);
            bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, hwnd,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_BAR)), instance, nullptr);
            SendMessageW(bar, PBM_SETRANGE32, 0, BAR_MAXIMUM);
            SendMessageW(bar, PBM_SETPOS, 0, 0);
        }
        lay_out();
        return true;
    }

    void start() { model.start(*this); }
    HWND handle() const { return hwnd; }
    // From WM_NCCREATE on: messages arrive before CreateWindowExW returns.
    void attach(HWND window) { hwnd = window; }

    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
        case WM_TIMER:
            if (wparam == POLL_TIMER) {
                KillTimer(hwnd, POLL_TIMER);  // one-shot
                if (asking) {
                    poll_due = true;  // taken once the question is answered
                } else if (stopping) {
                    wait_for_the_stopped_run();
                } else {
                    model.poll();
                }
            } else if (wparam == BAR_TIMER) {
                model.step_bar();
            }
            return 0;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wparam);
            if (reinterpret_cast<HWND>(lparam) == status) {
                SetTextColor(dc, colour(STATUS_TEXT_COLOUR));
                SetBkColor(dc, colour(STATUS_BACKGROUND));
                return reinterpret_cast<LRESULT>(status_brush);
            }
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        case WM_DPICHANGED: {
            dpi = HIWORD(wparam);
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            lay_out();
            return 0;
        }
        case WM_CLOSE:
            if (model.state() != WindowState::Upgrading) {
                // Closes at once. From an open box too: destroying the window
                // ends the box, and the model, told first, starts nothing
                // more when the box returns.
                model.window_closed();
                DestroyWindow(hwnd);
            } else if (!stopping && !box_open && ask_to_close()) {
                stopping = true;
                run_stop->window_closed();
                kavrin::line(CLOSING_LINE);
                wait_for_the_stopped_run();
            }
            return 0;
        case WM_END_PROGRAM:
            end_status = static_cast<int>(wparam);
            ending = true;
            // A box is open: the model is inside show_box and goes on with the
            // window when it returns; the window goes once the box is closed.
            if (box_open) return 0;
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            KillTimer(hwnd, POLL_TIMER);
            KillTimer(hwnd, BAR_TIMER);
            PostQuitMessage(end_status);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    // WindowFace: what the model asks for.
    void show_status(const std::string& text) override {
        if (status) SetWindowTextW(status, widen_text(text).c_str());
    }
    void show_bar(int value) override {
        if (bar) SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(value), 0);
    }
    void arm_poll(int milliseconds) override { SetTimer(hwnd, POLL_TIMER, static_cast<UINT>(milliseconds), nullptr); }
    void cancel_poll() override { KillTimer(hwnd, POLL_TIMER); }
    void start_bar_timer(int milliseconds) override {
        SetTimer(hwnd, BAR_TIMER, static_cast<UINT>(milliseconds), nullptr);
    }
    void stop_bar_timer() override { KillTimer(hwnd, BAR_TIMER); }
    void show_box(const std::string& title, const std::string& text) override {
        box_open = true;
        MessageBoxW(hwnd, widen_text(text).c_str(), widen_text(title).c_str(), MB_OK | MB_ICONINFORMATION);
        box_open = false;
        // The program was asked to end meanwhile: after the model's call.
        if (ending) PostMessageW(hwnd, WM_END_PROGRAM, static_cast<WPARAM>(end_status), 0);
    }
    void close_window() override { DestroyWindow(hwnd); }

private:
    int scaled(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi), 96); }

    // Closing while a unit is being written: yes or no (no by default).
    // The model is not polled meanwhile, so no other box opens over this one.
    bool ask_to_close() {
        box_open = asking = true;
        const int answer = MessageBoxW(hwnd, widen_text(CLOSE_QUESTION).c_str(), widen_text(CLOSE_QUESTION_TITLE).c_str(),
                                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
        box_open = asking = false;
        if (ending) {
            PostMessageW(hwnd, WM_END_PROGRAM, static_cast<WPARAM>(end_status), 0);
            return false;
        }
        if (answer == IDYES) return true;
        if (poll_due) {
            poll_due = false;
            model.poll();
        }
        return false;
    }

    // The run was asked to stop: the window closes at its final code (no
    // box: the user asked to close), polling as the model does till then.
    void wait_for_the_stopped_run() {
        poll_due = false;
        while (const auto code = model.queue().try_take()) {
            if (*code == cmd::USBCONNECT) continue;
            kavrin::line(CLOSED_LINE);
            DestroyWindow(hwnd);
            return;
        }
        SetTimer(hwnd, POLL_TIMER, POLL_INTERVAL_MS, nullptr);
    }

    void delete_fonts() {
        if (label_font) DeleteObject(label_font);
        if (status_font) DeleteObject(status_font);
        label_font = status_font = nullptr;
    }

    // The one column: each row stretched across the width, with its margins.
    // The fonts of the last layout are deleted once the controls hold the new ones.
    void lay_out() {
        HFONT old_label_font = label_font;
        HFONT old_status_font = status_font;
        place_rows();
        if (old_label_font) DeleteObject(old_label_font);
        if (old_status_font) DeleteObject(old_status_font);
    }

    void place_rows() {
        const int width = scaled(WINDOW_WIDTH);
        const int label_width = width - 2 * scaled(LABEL_ROW.horizontal);
        label_font = make_font(FONT_NORMAL, lines_of({model.label_text()}), label_width, dpi);
        SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(label_font), TRUE);
        const std::wstring label_text = widen_text(model.label_text());
        int y = scaled(LABEL_ROW.vertical);
        const int label_height = text_height(label_font, label_text, label_width);
        MoveWindow(label, scaled(LABEL_ROW.horizontal), y, label_width, label_height, TRUE);
        y += label_height + scaled(LABEL_ROW.vertical);
        if (!status) return;

        const int status_width = width - 2 * scaled(STATUS_ROW.horizontal);
        status_font = make_font(FONT_LARGE, lines_of(WindowModel::status_texts()), status_width, dpi);
        SendMessageW(status, WM_SETFONT, reinterpret_cast<WPARAM>(status_font), TRUE);
        y += scaled(STATUS_ROW.vertical);
        const int status_height = text_height(status_font, L"Ag", status_width);
        MoveWindow(status, scaled(STATUS_ROW.horizontal), y, status_width, status_height, TRUE);
        y += status_height + scaled(STATUS_ROW.vertical);

        const int bar_height = std::max(scaled(BAR_HEIGHT), scaled(BAR_ROW.minimum_height - 2 * BAR_ROW.vertical));
        MoveWindow(bar, scaled(BAR_ROW.horizontal), y + scaled(BAR_ROW.vertical),
                   width - 2 * scaled(BAR_ROW.horizontal), bar_height, TRUE);
    }

    WindowModel model;
    HWND hwnd = nullptr;
    HWND label = nullptr;
    HWND status = nullptr;
    HWND bar = nullptr;
    HFONT label_font = nullptr;
    HFONT status_font = nullptr;
    HBRUSH status_brush;
    UINT dpi = 96;
    int end_status = 0;
    bool ending = false;    // a worker asked to end the program
    bool box_open = false;  // inside show_box or ask_to_close
    bool asking = false;    // inside ask_to_close
    bool poll_due = false;  // a poll came while asking
    bool stopping = false;  // closed during the run: waiting for it to stop
    std::shared_ptr<RunStop> run_stop = std::make_shared<RunStop>();
};

std::atomic<HWND> main_window{nullptr};
DWORD window_thread = 0;

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE && window) window->attach(hwnd);
    if (!window || message == WM_NCCREATE) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        main_window = nullptr;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return window->handle_message(message, wparam, lparam);
}

bool register_class(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = WIN32_WINDOW_CLASS;
    // The icon built into the program, in the sizes the system asks for.
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ID_ICON), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ID_ICON), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!wc.hIcon) kavrin::line("The window's icon could not be loaded; going without it.");
    // Registered once per process (a second window of the same program, as in tests, finds it).
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

std::wstring widen_text(const std::string& text) {
    std::string crlf;
    crlf.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
        crlf += text[i];
    }
    return kavrin::widen(crlf);
}

void end_program_through_window() {
    msg::set_exit_handler([](int status) {
        HWND hwnd = main_window.load();
        // No window yet, or on its own thread: the usual end (std::exit).
        if (!hwnd || GetCurrentThreadId() == window_thread) return;
        // Only the window's thread may end its message loop; main then ends
        // the process with this status.
        PostMessageW(hwnd, WM_END_PROGRAM, static_cast<WPARAM>(status), 0);
        for (;;) kavrin::sleep(3600);
    });
}

bool first_window_of_session() {
    // A named mutex of the session's own namespace (Local\): held until the
    // process ends, so the first window's exit frees it even after a crash.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\KavrinUpgradeWindow");
    if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS) return true;
    CloseHandle(mutex);
    kavrin::line("kavrin_upgrade is already open in this session; its window is brought to the front.");
    if (HWND other = FindWindowW(WIN32_WINDOW_CLASS, nullptr)) {
        // A program that was just started by the user may hand the
        // foreground on to another of its windows.
        if (IsIconic(other)) ShowWindow(other, SW_RESTORE);
        SetForegroundWindow(GetLastActivePopup(other));  // its box, when one is open
    }
    return false;
}

int start_gui_win32(const Win32GuiOptions& options) {
    if (batch_mode_asked()) batch_mode = true;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // The toolkit's version line: the system's own controls, so the system's version.
    kavrin::line(kavrin::windows_version());
    if (!register_class(instance)) {
        kavrin::line(kavrin::format("kavrin_upgrade: cannot register the window class (error %lu).",
                                    static_cast<unsigned long>(GetLastError())));
        return 1;
    }
    auto window = std::make_unique<Win32Window>(options);
    if (!window->create(instance)) {
        kavrin::line(kavrin::format("kavrin_upgrade: cannot open the window (error %lu).",
                                    static_cast<unsigned long>(GetLastError())));
        return 1;
    }
    window_thread = GetCurrentThreadId();
    main_window = window->handle();
    window->start();
    ShowWindow(window->handle(), SW_SHOWNORMAL);
    UpdateWindow(window->handle());
    if (options.after_show) options.after_show();

    MSG message;
    int status = 0;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            status = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1) {
            status = 1;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The window is gone; its controller goes with it (a worker still
    // running keeps its own share of the queue).
    window.reset();
    return status;
}

}  // namespace kavrin_upgrade
