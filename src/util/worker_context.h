#pragma once
// State that belongs to one worker (the link it holds, the bootloader record
// it read, ...) lives in a WorkerContext owned by that worker: an object on
// the stack of the thread that runs it. What the thread itself keeps is only
// a plain pointer to its current context, which needs no destructor.
//
// Why not thread_local objects: mingw-w64's emulated TLS frees a thread's
// block before the destructors of its thread_local objects run, so a
// thread_local that owns heap memory crashes the process at a thread's end.
// A context on the worker's stack is gone before the thread ends, and a
// scheduler that runs several workers on one thread (fibers) swaps the
// pointer as it switches between them.
//
// Every kavrin::Thread runs its body inside a context of its own. A thread
// in no context (the main thread, a thread started by a library) uses the
// process's context, which lives until the process ends.
#include <memory>
#include <utility>
#include <vector>

namespace kavrin {

class WorkerContext {
public:
    // Becomes the calling thread's current context until it is destroyed.
    WorkerContext();
    ~WorkerContext();
    WorkerContext(const WorkerContext&) = delete;
    WorkerContext& operator=(const WorkerContext&) = delete;

    // This worker's T, value-initialized on first use. Only the worker
    // itself uses its context, so there is no lock.
    template <class T>
    T& get() {
        const void* key = &key_of<T>;
        for (auto& slot : slots_)
            if (slot.first == key) return static_cast<Holder<T>*>(slot.second.get())->value;
        auto holder = std::make_unique<Holder<T>>();
        T& value = holder->value;
        slots_.emplace_back(key, std::move(holder));
        return value;
    }

    // The calling thread's current context.
    static WorkerContext& current();
    // For a scheduler that switches workers on one thread: makes `context`
    // current (nullptr: the process's) and returns the one that was.
    static WorkerContext* swap_current(WorkerContext* context);

private:
    struct Process {};
    explicit WorkerContext(Process);

    struct Slot {
        virtual ~Slot() = default;
    };
    template <class T>
    struct Holder final : Slot {
        T value{};
    };
    template <class T>
    static inline const char key_of = 0;

    WorkerContext* previous_ = nullptr;
    bool installed_ = false;
    std::vector<std::pair<const void*, std::unique_ptr<Slot>>> slots_;
};

// The calling worker's T (see WorkerContext::get).
template <class T>
T& worker_state() {
    return WorkerContext::current().get<T>();
}

}  // namespace kavrin
