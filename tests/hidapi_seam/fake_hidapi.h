#pragma once
// A hidapi of our own for the tests: devices "fake0".."fake3" with the
// bridge's ids, whose calls note what a real hidapi cannot show.
#include <atomic>

namespace fake_hidapi {

// Set when two calls other than hid_read_timeout were inside hidapi at once.
extern std::atomic<bool> overlap;
// Set when a handle was read, written or closed after it was closed.
extern std::atomic<bool> used_after_close;
extern std::atomic<int> opened;
extern std::atomic<int> closed;
// How long (real milliseconds) hid_read_timeout stays in hidapi whatever it
// was asked: a reader stuck in the library. Lowered to 0, it lets go.
extern std::atomic<int> read_stays_ms;
// Calls of hid_read_timeout inside hidapi at this moment.
extern std::atomic<int> reading;
// Calls of hid_close made by a thread that has read (a device's reader).
extern std::atomic<int> closed_by_reader;

}  // namespace fake_hidapi
