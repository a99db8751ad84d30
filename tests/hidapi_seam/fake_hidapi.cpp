#include "fake_hidapi.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct hid_device_ {
    std::atomic<bool> closed{false};
};

namespace fake_hidapi {

std::atomic<bool> overlap{false};
std::atomic<bool> used_after_close{false};
std::atomic<int> opened{0};
std::atomic<int> closed{0};
std::atomic<int> read_stays_ms{0};
std::atomic<int> reading{0};
std::atomic<int> closed_by_reader{0};

namespace {

constexpr unsigned short VENDOR = 0x04d8, PRODUCT = 0x13a0;
constexpr int DEVICES = 4;

std::atomic<int> inside{0};
thread_local bool is_reader = false;

// Every call but hid_read_timeout: notes another call inside at the same
// time, and stays a little so that one would be seen.
struct Call {
    Call() {
        if (inside.fetch_add(1) > 0) overlap = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~Call() { inside.fetch_sub(1); }
};

// Handles are never freed, so that a use after close is noted, not
// undefined; kept here, they are no leak either.
std::mutex handles_mutex;
std::vector<std::unique_ptr<hid_device_>> handles;

hid_device* open_new() {
    ++opened;
    std::lock_guard lock(handles_mutex);
    return handles.emplace_back(std::make_unique<hid_device_>()).get();
}

void check_open(hid_device* dev) {
    if (dev->closed) used_after_close = true;
}

}  // namespace
}  // namespace fake_hidapi

using namespace fake_hidapi;

extern "C" {

int hid_init(void) {
    Call call;
    return 0;
}

int hid_exit(void) {
    Call call;
    std::fputs("fake hid_exit\n", stderr);
    return 0;
}

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    Call call;
    hid_device_info* list = nullptr;
    for (int i = DEVICES - 1; i >= 0; --i) {
        if ((vendor_id && vendor_id != VENDOR) || (product_id && product_id != PRODUCT)) break;
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(("fake" + std::to_string(i)).c_str());
        info->serial_number = wcsdup((L"KV00000" + std::to_wstring(i)).c_str());
        info->vendor_id = VENDOR;
        info->product_id = PRODUCT;
        info->next = list;
        list = info;
    }
    return list;
}

void hid_free_enumeration(hid_device_info* devs) {
    Call call;
    while (devs) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs);
        devs = next;
    }
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t*) {
    Call call;
    return vendor_id == VENDOR && product_id == PRODUCT ? open_new() : nullptr;
}

hid_device* hid_open_path(const char* path) {
    Call call;
    return std::strncmp(path, "fake", 4) == 0 ? open_new() : nullptr;
}

int hid_write(hid_device* dev, const unsigned char*, size_t length) {
    Call call;
    check_open(dev);
    return static_cast<int>(length);
}

// Called by a device's reader thread while other threads make other calls,
// as hidapi allows.
int hid_read_timeout(hid_device* dev, unsigned char*, size_t, int milliseconds) {
    is_reader = true;
    ++reading;
    check_open(dev);
    if (read_stays_ms.load() > 0) {
        // Stuck until the time is up or the test lowers it (to 0: let go).
        const auto entered = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - entered < std::chrono::milliseconds(read_stays_ms.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 5)));
    }
    check_open(dev);
    --reading;
    return 0;
}

void hid_close(hid_device* dev) {
    Call call;
    if (dev->closed.exchange(true)) used_after_close = true;
    if (is_reader) ++closed_by_reader;
    ++closed;
}

const wchar_t* hid_error(hid_device* dev) {
    Call call;
    if (dev) check_open(dev);
    return L"fake failure";
}

}  // extern "C"
