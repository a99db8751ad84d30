/*
 * Keeps one record per worker of its programming run: phase, failure cause, write counts, what the
 * unit held and whether an erase went out. Phase changes and byte counts also go straight to the
 * observer, if one is set. begin_run clears the last run's results, so they must be read before
 * it.
 */
#include "bootloader/protocol/run_events.h"

#include "util/worker_context.h"

namespace run_events {

namespace {
// The calling worker's observer and phase, and what its run has noted of
// its end, in its context (several workers may share one thread, see
// util/worker_context.h).
struct Following {
    Observer* observer = nullptr;
    Phase phase = Phase::Link;
    Cause cause = Cause::None;
    bool started = false;
    bool erase_sent = false;
    std::optional<HeldImage> held;
    Writes writes;
};
Following& following() { return kavrin::worker_state<Following>(); }
}  // namespace

const char* phase_name(Phase phase) {
    switch (phase) {
        case Phase::Link: return "link";
        case Phase::Entry: return "entry";
        case Phase::Check: return "check";
        case Phase::Image: return "image";
        case Phase::Erase: return "erase";
        case Phase::Write: return "write";
        case Phase::Verify: return "verify";
        case Phase::Start: return "start";
    }
    return "link";
}

// The old observer is saved before the body replaces it, so nested scopes must end in reverse
// order.
ObserverScope::ObserverScope(Observer& o) : previous_(following().observer) { following().observer = &o; }
ObserverScope::~ObserverScope() { following().observer = previous_; }

void enter(Phase phase) {
    Following& f = following();
    f.phase = phase;
    if (f.observer) f.observer->phase(phase);
}

void progress(size_t done, size_t total) {
    const Following& f = following();
    if (f.observer) f.observer->progress(f.phase, done, total);
}

Phase current_phase() { return following().phase; }

void begin_run() {
    // Observer and phase are left alone: whoever follows keeps following, and the caller enters
    // the first phase itself.
    Following& f = following();
    f.cause = Cause::None;
    f.started = false;
    f.erase_sent = false;
    f.held.reset();
    f.writes = Writes{};
}

void fail(Cause cause) {
    Following& f = following();
    // WriteFailed then Unplugged ends as Unplugged; Unplugged then WriteFailed stays Unplugged.
    if (f.cause != Cause::Unplugged) f.cause = cause;
}

Cause current_cause() { return following().cause; }

void note_started() { following().started = true; }

bool started_confirmed() { return following().started; }

// Replaces the written count too, so a changed-blocks run that falls back to the full run counts
// again from 0.
void note_writes(const Writes& writes) { following().writes = writes; }

void note_block_written() { ++following().writes.written; }

const Writes& writes() { return following().writes; }

void note_held_image(const HeldImage& held) { following().held = held; }

const std::optional<HeldImage>& held_image() { return following().held; }

void note_erase_sent() { following().erase_sent = true; }

bool erase_sent() { return following().erase_sent; }

}  // namespace run_events
