/*
 * Queues decoded console bytes in pending_, from which getch() hands them out one at a time.
 */
#include "util/conio_keys.h"

namespace kavrin {

ConioKeys::ConioKeys(std::function<bool()> hit, std::function<int()> get)
    : hit_(std::move(hit)), get_(std::move(get)) {}

// A dropped grey pair queues nothing, so hit_ is asked again.
bool ConioKeys::kbhit() {
    while (pending_.empty() && hit_()) decode(get_());
    return !pending_.empty();
}

int ConioKeys::getch() {
    while (pending_.empty()) decode(get_());
    const int key = pending_.front();
    pending_.pop_front();
    return key;
}

void ConioKeys::decode(int first) {
    if (first == GREY_KEY_PREFIX) {
        get_();  // the console sends the scan code with its prefix
        return;
    }
    pending_.push_back(first);
    // F1 queues 0 and 59 together; two getch() calls return them.
    if (first == 0) pending_.push_back(get_());
}

}  // namespace kavrin
