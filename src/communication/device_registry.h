#pragma once
// The bridges and adapters the workers of this process use, so that no two
// workers claim the same one: two links in one process share the process's
// cookie, so the bridge itself cannot tell them apart (and the second claim
// would even give the first one's claim back).
#include <string>
#include <utility>

namespace kavrin {

// A device held for one worker until the reservation ends.
class DeviceReservation {
public:
    DeviceReservation() = default;
    ~DeviceReservation() { reset(); }
    DeviceReservation(DeviceReservation&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
    DeviceReservation& operator=(DeviceReservation&& other) noexcept;
    DeviceReservation(const DeviceReservation&) = delete;
    DeviceReservation& operator=(const DeviceReservation&) = delete;

    // Takes `key` for this reservation; false (and nothing held) when another
    // reservation of the process holds it.
    bool take(const std::string& key);
    void reset();
    explicit operator bool() const { return !key_.empty(); }
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// True when some worker of this process holds `key`.
bool device_in_use(const std::string& key);

// Registry keys: a bridge by its HID path, an adapter by its port name.
inline std::string bridge_key(const std::string& path) { return "bridge:" + path; }
inline std::string adapter_key(const std::string& port) { return "adapter:" + port; }

}  // namespace kavrin
