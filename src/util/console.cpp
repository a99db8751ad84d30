#include "util/console.h"
#include "util/console_code_page.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/output_closed.h"
#include "util/worker_context.h"

namespace kavrin {
namespace {

// The calling worker's innermost tag (nullptr: none).
struct CurrentTag {
    ConsoleTag* tag = nullptr;
};
ConsoleTag*& current_tag() { return worker_state<CurrentTag>().tag; }

// The calling worker's innermost line watch (nullptr: none).
struct CurrentWatch {
    ConsoleLineWatch* watch = nullptr;
};
ConsoleLineWatch*& current_watch() { return worker_state<CurrentWatch>().watch; }

// Lines go to the console through a bounded queue and a writer thread of
// their own, so that a console that stalls (a Windows console with a
// selection made in it, a full pipe behind station software) never holds up
// the thread that writes them, the link's thread among them. What does not
// fit is counted and said where it was lost, never waited for.
//
// The writer is a plain thread that takes no part in the project's clock;
// a flush writes what is queued on the calling thread.
class ConsoleWriter {
public:
    static ConsoleWriter& get() {
        // Never destroyed: the writer thread may still wait on it while the
        // process ends.
        static ConsoleWriter* writer = new ConsoleWriter;
        return *writer;
    }

    void put(std::string_view text) {
        bool write_here = false;
        {
            std::lock_guard lock(queue_mutex_);
            if (queued_ + text.size() > CONSOLE_QUEUE_BYTES) {
                count_lost(text);
                return;
            }
            if (lost_lines_ > 0) queue_lost_notice();
            append(text);
            if (!started_) start();
            write_here = no_writer_;
            if (!write_here) queue_cv_.notify_one();
        }
        // Where no thread can be started (a web page) the caller writes.
        if (write_here) flush();
    }

    // Writes everything queued before the call, on the calling thread.
    void flush() {
        std::lock_guard write_lock(write_mutex_);
        std::string pending;
        {
            std::lock_guard lock(queue_mutex_);
            if (lost_lines_ > 0) queue_lost_notice();
            for (auto& chunk : queue_) pending += chunk;
            queue_.clear();
            queued_ = 0;
        }
        if (!pending.empty()) write_now(pending);
    }

    bool idle() {
        std::lock_guard lock(queue_mutex_);
        return queue_.empty() && !writing_;
    }

    void set_sink(std::function<void(std::string_view)> sink) {
        flush();  // what was written before goes where it was meant to
        std::lock_guard write_lock(write_mutex_);
        sink_ = std::move(sink);
    }
    void set_copy(std::function<void(std::string_view)> copy) {
        flush();
        std::lock_guard write_lock(write_mutex_);
        copy_ = std::move(copy);
    }

private:
    // Chunks are joined up to this size, so that a unit's output echoed a
    // character at a time is written in few calls.
    static constexpr size_t CHUNK = 4096;

    void append(std::string_view text) {
        if (!queue_.empty() && queue_.back().size() + text.size() <= CHUNK) {
            queue_.back().append(text);
        } else {
            queue_.emplace_back(text);
        }
        queued_ += text.size();
    }

    void count_lost(std::string_view text) {
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        lost_lines_ += lines > 0 ? lines : 1;
    }

    // Called with the queue's lock held; the notice may go past the bound.
    void queue_lost_notice() {
        const size_t lost = lost_lines_;
        lost_lines_ = 0;
        const std::string notice = format("\n%zu console line%s lost: the console did not take them in time\n",
                                          lost, lost == 1 ? "" : "s");
        queue_.emplace_back(notice);
        queued_ += notice.size();
    }

    void start() {
        started_ = true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            no_writer_ = true;
            return;
        }
        // Lines still queued when the process ends are written then.
        std::atexit([] { ConsoleWriter::get().flush(); });
#if !defined(__MINGW32__)  // MinGW's run-time has no quick_exit; its programs use _Exit
        std::at_quick_exit([] { ConsoleWriter::get().flush(); });
#endif
    }

    void run() {
        for (;;) {
            std::unique_lock write_lock(write_mutex_, std::defer_lock);
            {
                std::unique_lock lock(queue_mutex_);
                queue_cv_.wait(lock, [&] { return !queue_.empty(); });
            }
            write_lock.lock();
            std::string chunk;
            {
                std::lock_guard lock(queue_mutex_);
                if (queue_.empty()) continue;  // a flush took it
                chunk = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= chunk.size();
                writing_ = true;
            }
            write_now(chunk);
            std::lock_guard lock(queue_mutex_);
            writing_ = false;
        }
    }

    // Called with write_mutex_ held.
    void write_now(std::string_view text) {
        if (copy_) copy_(text);
        if (sink_) {
            sink_(text);
            return;
        }
        if (output_closed_) return;
        if (write_console_text(text)) return;
        errno = 0;
        const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        if (std::fflush(stdout) != 0 || !written) {
            // The reader is gone (SIGPIPE is ignored where this matters):
            // the rest is dropped.
            if (errno == EPIPE) output_closed_ = true;
            note_write_failure(stdout);
        }
    }

    bool output_closed_ = false;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::string> queue_;
    size_t queued_ = 0;
    size_t lost_lines_ = 0;
    bool writing_ = false;
    bool started_ = false;
    bool no_writer_ = false;
    // Held while text is written: keeps the order of what is written and
    // the sink steady for a write.
    std::mutex write_mutex_;
    std::function<void(std::string_view)> sink_;
    std::function<void(std::string_view)> copy_;
};

void write_through(std::string_view text) { ConsoleWriter::get().put(text); }

std::atomic<void (*)() noexcept> output_closed_handler{nullptr};
std::atomic<bool> output_closed_said{false};

}  // namespace

void set_output_closed_handler(void (*on_closed)() noexcept) {
    output_closed_handler = on_closed;
    output_closed_said = false;
}

void note_write_failure(std::FILE* stream) noexcept {
    if (errno != EPIPE) return;
    std::clearerr(stream);
    if (output_closed_said.exchange(true)) return;
    if (auto on_closed = output_closed_handler.load()) on_closed();
}

namespace {

// Every complete line of `text` with `tag` in front.
std::string tagged(const std::string& tag, std::string_view text) {
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        result += tag;
        result.append(text.substr(start, end - start));
        start = end;
    }
    return result;
}
}  // namespace

bool console_can_show(unsigned char c) {
    return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C;
}

bool console_can_show(std::string_view text) {
    for (char c : text)
        if (!console_can_show(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string shown_text(std::string_view received) {
    std::string s(received);
    for (char& c : s)
        if (!console_can_show(static_cast<unsigned char>(c))) c = '.';
    return s;
}

ConsoleTag::ConsoleTag(std::string tag) : previous_(current_tag()) {
    if (previous_ && !previous_->partial_.empty()) out("\n");
    tag_ = std::move(tag);
    current_tag() = this;
}

ConsoleTag::~ConsoleTag() {
    if (!partial_.empty()) out("\n");
    current_tag() = previous_;
}

std::string console_tag() {
    const ConsoleTag* tag = current_tag();
    return tag ? tag->tag_ : std::string();
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string result(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(result.data(), result.size() + 1, fmt, args);
    va_end(args);
    return result;
}

ConsoleLineWatch::ConsoleLineWatch(std::function<void(std::string_view)> watch)
    : previous_(current_watch()), watch_(std::move(watch)) {
    current_watch() = this;
}

ConsoleLineWatch::~ConsoleLineWatch() {
    if (!partial_.empty()) watch_(partial_);
    current_watch() = previous_;
}

void ConsoleLineWatch::take(std::string_view text) {
    partial_.append(text);
    size_t begin = 0;
    for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', begin)) {
        watch_(std::string_view(partial_).substr(begin, end - begin));
        begin = end + 1;
    }
    partial_.erase(0, begin);
}

void out(std::string_view text) {
    if (ConsoleLineWatch* watch = current_watch()) watch->take(text);
    ConsoleTag* tag = current_tag();
    if (!tag) {
        write_through(text);
        return;
    }
    std::string& partial = tag->partial_;
    partial.append(text);
    const size_t last_end = partial.rfind('\n');
    if (last_end == std::string::npos) return;
    const std::string whole = tagged(tag->tag_, std::string_view(partial).substr(0, last_end + 1));
    partial.erase(0, last_end + 1);
    write_through(whole);
}

void set_console_copy(std::function<void(std::string_view)> copy) { ConsoleWriter::get().set_copy(std::move(copy)); }

void set_console_sink(std::function<void(std::string_view)> sink) { ConsoleWriter::get().set_sink(std::move(sink)); }

void flush_console() { ConsoleWriter::get().flush(); }

bool console_idle() { return ConsoleWriter::get().idle(); }

struct ConsoleCapture::State {
    mutable std::mutex mutex;
    std::string text;
};

ConsoleCapture::ConsoleCapture() : state_(new State) {
    State* s = state_;
    set_console_sink([s](std::string_view t) {
        std::lock_guard lock(s->mutex);
        s->text.append(t);
    });
}
ConsoleCapture::~ConsoleCapture() {
    set_console_sink(nullptr);
    delete state_;
}
std::string ConsoleCapture::text() const {
    flush_console();
    std::lock_guard lock(state_->mutex);
    return state_->text;
}
void ConsoleCapture::clear() {
    flush_console();
    std::lock_guard lock(state_->mutex);
    state_->text.clear();
}

}  // namespace kavrin
