#include "util/worker_context.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kavrin {
namespace {
// A plain pointer: trivially destructible, safe in any TLS scheme.
thread_local WorkerContext* current_context = nullptr;

// Debug builds stop at once where a thread without a context reaches for
// worker state: a library's thread calling into the link, say, must make a
// context (and its unit's console tag) of its own first. Release builds keep
// going on the process's context, as before.
// The process's context belongs to the first thread that uses it (main, in
// every program of the project); any other thread without a context of its
// own would share it with that one without a lock.
void check_thread_has_context() {
#ifndef NDEBUG
    static const std::thread::id owner = std::this_thread::get_id();
    if (std::this_thread::get_id() == owner) return;
    std::fputs("worker state used on a thread that has no worker context of its own "
               "(give the thread a kavrin::WorkerContext, or start it as a kavrin::Thread)\n",
               stderr);
    std::abort();
#endif
}
}  // namespace

WorkerContext::WorkerContext() : previous_(current_context), installed_(true) { current_context = this; }

WorkerContext::WorkerContext(Process) {}

WorkerContext::~WorkerContext() {
    // The slots go first, newest first, while this context is still current:
    // a slot's destructor (a link closing its transport, say) may write to
    // the console or use another slot of the same worker.
    while (!slots_.empty()) {
        std::unique_ptr<Slot> last = std::move(slots_.back().second);
        slots_.pop_back();
        last.reset();
    }
    if (installed_ && current_context == this) current_context = previous_;
}

WorkerContext& WorkerContext::current() {
    if (current_context) return *current_context;
    check_thread_has_context();
    // Never destroyed: at the process's end its state (a link, say) would
    // be torn down after statics it uses are gone. A program that wants its
    // main thread's state torn down in order gives main a context of its own.
    static WorkerContext* const process = new WorkerContext(Process{});
    return *process;
}

WorkerContext* WorkerContext::swap_current(WorkerContext* context) {
    WorkerContext* was = current_context;
    current_context = context;
    return was;
}

}  // namespace kavrin
