#pragma once
// Ending one run among several. A worker that runs a unit's run inside a
// StopScope does not end the process when something asks for its end ("q"
// while waiting for a bridge, Ctrl-C, the direct port's "Press ENTER"
// prompt): its run ends with WorkerStopped, and every other worker of the
// same group stops at its next safe point (before its next command to the
// unit, or in a wait), so that each unit's run is recorded before the
// program ends. Outside any scope an end request ends the process as ever.
#include <atomic>

namespace kavrin {

// Thrown to end a worker's run early; deliberately no std::exception, so
// that the handlers of ordinary errors let it pass.
struct WorkerStopped {
    int status;
};

// The workers that stop together (the units of one program call).
class StopGroup {
public:
    void request(int status) {
        int none = -1;
        status_.compare_exchange_strong(none, status);
    }
    bool requested() const { return status_.load() >= 0; }
    int status() const { return status_.load(); }

private:
    std::atomic<int> status_{-1};
};

// Puts the calling worker in `group` while it lives.
class StopScope {
public:
    explicit StopScope(StopGroup& group);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopGroup* previous_;
};

// True when the calling worker is in a stop scope.
bool in_stop_scope();
// True when the calling worker's group was asked to stop.
bool stop_requested();
// When the calling worker's group is asked to stop: throws WorkerStopped.
// A safe point: call it only where ending the run leaves nothing torn.
void stop_if_requested();
// Asks the calling worker's group to stop (nothing outside a scope).
void request_stop(int status);
// In a scope: asks the group to stop and ends this worker's run
// (WorkerStopped). Outside: ends the process with `status`.
[[noreturn]] void end_worker_or_exit(int status);

}  // namespace kavrin
