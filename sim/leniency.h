#pragma once
// The ways the virtual world can be kinder than hardware. The world is
// strict by default; a test that needs one of these switches it on by name
// (a field here, or its name in KAVRIN_WORLD, a comma-separated list that
// every virtual unit made afterwards starts with). The table of the world's
// properties, their values and sources is in docs/virtual-world.md.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::sim {

// Reports the host system keeps for a HID device whose reader is late
// (Windows' default input buffer count).
inline constexpr size_t HID_INPUT_REPORTS = 32;

struct Leniency {
    // Bootloader: the unlock reply counts anywhere in the byte stream during
    // the whole announcement period, not only right after an announcement.
    bool unlock_anywhere = false;
    // A reset starts the bootloader at once instead of after the reset time.
    bool instant_restart = false;
    // The unit hears every byte, even while its flash is busy or its
    // receiver already holds two.
    bool unbounded_receiver = false;
    // Bridge: the unit's transmitter waits for room in the host-bound
    // buffer while the host reads, instead of losing bytes.
    bool transmitter_waits = false;
    // Bridge: a rate change waits for the bytes queued before it; adapter:
    // each byte keeps the rate in force when it was written.
    bool rate_change_in_order = false;
    // Bootloader: repeats its announcement every 50 ms of its 3 s instead
    // of announcing once after a reset and again on each character it hears.
    bool repeating_announcement = false;
    // Flash rows erase and write in the data sheet's typical time instead of
    // the longest.
    bool typical_flash_times = false;
    // After an overrun the unit's receiver goes on taking bytes instead of
    // stopping until the bootloader clears the overrun at its next frame.
    bool receiver_continues_after_overrun = false;
    // FTDI adapter: received bytes reach the computer at once instead of
    // waiting for its latency timer (16 ms unless the computer sets it) or a
    // full packet of 62.
    bool no_latency_timer = false;
    // Host system: keeps every HID input report a late reader has not taken
    // instead of HID_INPUT_REPORTS, the oldest dropped without a word.
    bool unbounded_hid_input_buffer = false;

    // The names of the switches, in the order above.
    static const std::vector<std::string_view>& names();
    // Switches `name` on; false when there is no such switch.
    bool switch_on(std::string_view name);
    // Every switch on (the kindest world).
    static Leniency all();
    // The switches that are on, comma-separated ("strict" when none).
    std::string describe() const;
    // From a comma-separated list of names ("" or "strict": none); nullopt
    // names the first unknown one in `unknown`.
    static std::optional<Leniency> parse(std::string_view list, std::string* unknown = nullptr);
    // KAVRIN_WORLD, or the strict world when it is unset; a bad name is said
    // on standard error once and ignored.
    static Leniency from_environment();
};

}  // namespace kavrin::sim
