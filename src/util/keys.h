#pragma once
// The console key source: a test for a waiting key and a read of one key.
// Function keys come as a zero byte followed by their scan code
// (F1..F10 = 59..68, F11 = 133, F12 = 134).
namespace kavrin {

class KeySource {
public:
    virtual ~KeySource() = default;
    // True when a key byte is waiting.
    virtual bool kbhit() = 0;
    // One key byte; call only after kbhit() answered true.
    virtual int getch() = 0;
};

}  // namespace kavrin
