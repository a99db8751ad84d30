#include "bootloader/run_events.h"

namespace run_events {

namespace {
thread_local Observer* observer = nullptr;
thread_local Phase phase_now = Phase::Link;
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

}  // namespace run_events
