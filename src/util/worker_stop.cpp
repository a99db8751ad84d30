#include "util/worker_stop.h"

#include <cstdlib>

#include "util/console.h"
#include "util/worker_context.h"

namespace kavrin {
namespace {
struct Membership {
    StopGroup* group = nullptr;
};
StopGroup*& current_group() { return worker_state<Membership>().group; }
}  // namespace

StopScope::StopScope(StopGroup& group) : previous_(current_group()) { current_group() = &group; }
StopScope::~StopScope() { current_group() = previous_; }

bool in_stop_scope() { return current_group() != nullptr; }

bool stop_requested() {
    const StopGroup* group = current_group();
    return group && group->requested();
}

void stop_if_requested() {
    if (StopGroup* group = current_group(); group && group->requested()) throw WorkerStopped{group->status()};
}

void request_stop(int status) {
    if (StopGroup* group = current_group()) group->request(status);
}

void end_worker_or_exit(int status) {
    if (StopGroup* group = current_group()) {
        group->request(status);
        throw WorkerStopped{group->status()};
    }
    flush_console();
    std::exit(status);
}

}  // namespace kavrin
