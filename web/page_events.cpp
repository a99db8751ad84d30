#include "web/page_events.h"

#include <emscripten.h>

#include <map>
#include <vector>

#include "util/fibers.h"

namespace kavrin::web {

// The next queued event: its kind in buf[0], its data after it; the length
// written, or -1 when the queue is empty.
EM_JS(int, kv_next_event, (uint8_t * buf, int cap), {
    const ev = Module.kv.nextEvent();
    if (!ev) return -1;
    const data = ev.data || new Uint8Array(0);
    const n = Math.min(data.length, cap - 1);
    HEAPU8[buf] = ev.kind;
    HEAPU8.set(data.subarray(0, n), buf + 1);
    return 1 + n;
});

namespace {
std::map<PageEvent, std::function<void(const uint8_t*, size_t)>>& handlers() {
    static std::map<PageEvent, std::function<void(const uint8_t*, size_t)>> h;
    return h;
}
}  // namespace

void on_page_event(PageEvent kind, std::function<void(const uint8_t*, size_t)> handler) {
    handlers()[kind] = std::move(handler);
}

void install_event_pump() {
    set_event_pump([] {
        static std::vector<uint8_t> buf(1024);
        for (;;) {
            const int n = kv_next_event(buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) return;
            auto it = handlers().find(static_cast<PageEvent>(buf[0]));
            if (it != handlers().end() && it->second) it->second(buf.data() + 1, static_cast<size_t>(n - 1));
        }
    });
}

}  // namespace kavrin::web
