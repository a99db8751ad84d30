#pragma once
// Key bytes from a Windows console (the C run-time's _kbhit and _getch).
// The console sends function keys F1..F10 as a zero byte followed by their
// scan code (F1 = 59), which is the key form of the whole program and is
// handed on as it comes. The grey keys (arrows, Home, Insert, Delete, F11,
// F12 and their Ctrl forms) come as 0xE0 followed by a scan code; no key of
// the program sits on them, and their scan codes include plain letters
// (Ctrl+Left is 0xE0 's'), so such a pair is dropped whole instead of
// letting its second byte act as a key.
#include <deque>
#include <functional>

#include "util/keys.h"

namespace kavrin {

class ConioKeys final : public KeySource {
public:
    static constexpr int GREY_KEY_PREFIX = 0xE0;

    // `hit`: is a byte waiting (never blocks); `get`: one byte, blocking.
    ConioKeys(std::function<bool()> hit, std::function<int()> get);

    bool kbhit() override;
    int getch() override;

private:
    void decode(int first);

    std::function<bool()> hit_;
    std::function<int()> get_;
    std::deque<int> pending_;
};

}  // namespace kavrin
