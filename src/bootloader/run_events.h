#pragma once
// What a programming run tells whoever follows it on the same thread: the
// phase it is in and, in the long phases, the bytes done. The console turns
// this into machine-readable events and into the failure stage of a run
// (the phase a failed run ended in). Nothing here changes what the run does.
#include <cstddef>
#include <string>

namespace run_events {

enum class Phase {
    Link,    // waiting for the unit's bridge or adapter
    Entry,   // entering the bootloader
    Check,   // does the image fit the unit (model, revision)
    Image,   // does the image fit the application area
    Erase,
    Write,
    Verify,  // read-back and compare
    Start,   // start command and the new application's answer
};

// "link", "entry", "check", "image", "erase", "write", "verify", "start".
const char* phase_name(Phase phase);

class Observer {
public:
    virtual ~Observer() = default;
    virtual void phase(Phase) {}
    // Bytes of the current phase done so far, of `total`.
    virtual void progress(Phase, size_t /*done*/, size_t /*total*/) {}
};

// Follows the runs of the calling thread while it lives.
class ObserverScope {
public:
    explicit ObserverScope(Observer& observer);
    ~ObserverScope();
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;

private:
    Observer* previous_;
};

// ---- called by the run ----------------------------------------------------
void enter(Phase phase);
void progress(size_t done, size_t total);
// The phase the calling thread's run is in, or ended in.
Phase current_phase();

}  // namespace run_events
