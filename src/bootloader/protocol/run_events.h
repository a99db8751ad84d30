#pragma once
// What a programming run tells whoever follows it on the same thread: the
// phase it is in and, in the long phases, the bytes done. The console turns
// this into machine-readable events and into the failure stage of a run
// (the phase a failed run ended in). The run itself asks only what it has
// written and whether it has erased anything.
#include <cstddef>
#include <optional>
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

// Why a run failed, noted where the failure happens: the phase a run ended
// in cannot tell an unplugged unit from a refused write, nor an unsupported
// bootloader from one that never answered.
enum class Cause {
    None,                   // nothing noted (the phase then tells)
    NoUnit,                 // no bridge or adapter came
    NoBootloader,           // the bootloader was not entered
    UnsupportedBootloader,  // it answered with a version this program does not know
    WrongHardware,          // the image does not fit the unit's model or revision
    BadImage,               // the image cannot be programmed (unreadable, cut, no entry, too large)
    WriteFailed,            // a block was not written, or an erase left old bytes behind
    VerifyFailed,           // the read-back differs or came back short
    NotStarted,             // verified, but the unit is still in its bootloader
    Unplugged,              // the unit's link went away during the run
    LinkFault,              // the transport or the system failed (an error the run could not go on after)
};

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
// A new run on the calling thread: no cause, nothing known of its start.
void begin_run();
void enter(Phase phase);
void progress(size_t done, size_t total);
// The phase the calling thread's run is in, or ended in.
Phase current_phase();
// Notes why the run failed; a later cause replaces an earlier one, except
// that an unplugged unit stays the cause of whatever followed from it.
void fail(Cause cause);
Cause current_cause();
// The new application answered after the start command.
void note_started();
bool started_confirmed();

// What the run wrote: its kind ("full" or "changed"; "" before the image
// phase), the 1 KiB blocks it found changed of those the image covers (a
// full run counts every block as changed) and the blocks it wrote.
struct Writes {
    std::string kind;
    size_t changed = 0;
    size_t total = 0;
    size_t written = 0;
};
void note_writes(const Writes& writes);
void note_block_written();
const Writes& writes();
// What the unit held before the run erased anything, read from its image
// header: whether an application was there (its entry jump not erased) and
// the header's model, hardware revision and firmware version.
struct HeldImage {
    bool application = false;
    int model = 0;
    int revision = 0;
    int version = 0;
};
void note_held_image(const HeldImage& held);
// Absent when the run did not read it (it ended before, or the read failed).
const std::optional<HeldImage>& held_image();

// An erase request went to the unit in this run: from then on the unit's
// flash may hold no application.
void note_erase_sent();
bool erase_sent();

}  // namespace run_events
