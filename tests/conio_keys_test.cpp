// Key bytes of a Windows console: function keys come through as a zero byte
// and their scan code, grey keys (0xE0 and a scan code) are dropped whole.
#include "util/conio_keys.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

struct ConsoleBytes {
    std::deque<int> waiting;
    int reads = 0;
    kavrin::ConioKeys keys() {
        return kavrin::ConioKeys([this] { return !waiting.empty(); },
                                 [this] {
                                     ++reads;
                                     const int b = waiting.front();
                                     waiting.pop_front();
                                     return b;
                                 });
    }
};

std::vector<int> all_keys(kavrin::ConioKeys& keys) {
    std::vector<int> out;
    while (keys.kbhit()) out.push_back(keys.getch());
    return out;
}

TEST(ConioKeys, BytesToKeys) {
    struct Case {
        std::vector<int> typed;
        std::vector<int> keys;
    };
    for (const Case& c : {
             Case{{'a', 'q'}, {'a', 'q'}},
             Case{{0, 59, 0, 63}, {0, 59, 0, 63}},         // F1, F5 as the console sends them
             Case{{0, 68}, {0, 68}},                       // F10: an unmapped function key
             Case{{0xE0, 0x48, 'h'}, {'h'}},               // arrow up, then h
             Case{{0xE0, 's', 0xE0, 't', 'v'}, {'v'}},     // Ctrl+Left, Ctrl+Right never act as s, t
             Case{{0xE0, 0x85, 0xE0, 0x86}, {}},           // F11, F12
             Case{{27, 0xE5, '!'}, {27, 0xE5, '!'}},       // Esc; a byte above 127 as it came
         }) {
        ConsoleBytes console;
        console.waiting.assign(c.typed.begin(), c.typed.end());
        auto keys = console.keys();
        EXPECT_EQ(all_keys(keys), c.keys);
        EXPECT_TRUE(console.waiting.empty());
    }
}

TEST(ConioKeys, KbhitReadsNothingWhenNothingWaits) {
    ConsoleBytes console;
    auto keys = console.keys();
    EXPECT_FALSE(keys.kbhit());
    EXPECT_EQ(console.reads, 0);
    console.waiting = {0xE0, 0x4B};  // a grey key alone leaves no key waiting
    EXPECT_FALSE(keys.kbhit());
    console.waiting = {0, 60};
    EXPECT_TRUE(keys.kbhit());
    EXPECT_EQ(keys.getch(), 0);
    EXPECT_EQ(keys.getch(), 60);  // the scan code is ready without another poll
}

}  // namespace
