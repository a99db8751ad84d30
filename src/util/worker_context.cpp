#include "util/worker_context.h"

namespace kavrin {
namespace {
// A plain pointer: trivially destructible, safe in any TLS scheme.
thread_local WorkerContext* current_context = nullptr;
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
    // Function-local static: destroyed at the process's end with the other
    // statics, never by a thread's TLS clean-up.
    static WorkerContext process{Process{}};
    return process;
}

WorkerContext* WorkerContext::swap_current(WorkerContext* context) {
    WorkerContext* was = current_context;
    current_context = context;
    return was;
}

}  // namespace kavrin
