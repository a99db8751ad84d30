#pragma once
// The ways the virtual unit can be kinder than hardware. A unit is strict
// by default; a test that needs one of these switches it on by name.
namespace kavrin::sim {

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
};

}  // namespace kavrin::sim
