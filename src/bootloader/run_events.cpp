#include "bootloader/run_events.h"

namespace run_events {

namespace {
thread_local Observer* observer = nullptr;
thread_local Phase phase_now = Phase::Link;
thread_local Cause cause_now = Cause::None;
thread_local bool started_now = false;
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

ObserverScope::ObserverScope(Observer& o) : previous_(observer) { observer = &o; }
ObserverScope::~ObserverScope() { observer = previous_; }

void enter(Phase phase) {
    phase_now = phase;
    if (observer) observer->phase(phase);
}

void progress(size_t done, size_t total) {
    if (observer) observer->progress(phase_now, done, total);
}

Phase current_phase() { return phase_now; }

void begin_run() {
    cause_now = Cause::None;
    started_now = false;
}

void fail(Cause cause) {
    if (cause_now != Cause::Unplugged) cause_now = cause;
}

Cause current_cause() { return cause_now; }

void note_started() { started_now = true; }

bool started_confirmed() { return started_now; }

}  // namespace run_events
