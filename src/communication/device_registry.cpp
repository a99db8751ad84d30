/*
 * Keeps one process-wide set of held keys behind a mutex; a reservation adds its key with take and
 * removes it when it is reset, overwritten or destroyed.
 */
#include "communication/device_registry.h"

#include <mutex>
#include <set>

namespace kavrin {

namespace {
std::mutex registry_mutex;
// Callers hold registry_mutex while they use the set.
std::set<std::string>& in_use() {
    static std::set<std::string> keys;
    return keys;
}
}  // namespace

DeviceReservation& DeviceReservation::operator=(DeviceReservation&& other) noexcept {
    if (this != &other) {
        reset();
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

bool DeviceReservation::take(const std::string& key) {
    // Comes before the lock because reset takes the same non-recursive mutex; the old key is given
    // up even when the new one is refused.
    reset();
    std::lock_guard lock(registry_mutex);
    if (!in_use().insert(key).second) return false;
    key_ = key;
    return true;
}

void DeviceReservation::reset() {
    if (key_.empty()) return;
    std::lock_guard lock(registry_mutex);
    in_use().erase(key_);
    key_.clear();
}

bool device_in_use(const std::string& key) {
    std::lock_guard lock(registry_mutex);
    return in_use().count(key) > 0;
}

}  // namespace kavrin
