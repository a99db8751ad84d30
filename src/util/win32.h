#pragma once
// Helpers shared by the Windows platform layers.
#include <windows.h>

#include <string>

namespace kavrin {

// UTF-16 from the system to UTF-8, and back for the system's W calls.
std::string narrow(const wchar_t* text);
std::wstring widen(const std::string& text);
// The system's message for GetLastError(), without the trailing line end.
std::string last_error_text();
std::string error_text(unsigned long code);

// Owns one kernel handle and closes it.
class WinHandle {
public:
    explicit WinHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~WinHandle() { reset(); }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_;
};

}  // namespace kavrin
