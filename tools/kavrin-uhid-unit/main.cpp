// kavrin-uhid-unit: virtual units plugged into the Linux kernel's HID stack.
// Each unit's bridge becomes a uhid device (04D8:13A0, its serial number,
// 64-byte reports), so kavrin-console through hidapi's hidraw back end, or a
// browser through WebHID, reaches it as it would a unit on USB. The units run
// on the wall clock at the bridge's and the unit's real pacing.
//
// It serves until SIGINT or SIGTERM, then says what each unit's flash holds;
// with --check-flash its exit status tells whether every unit still plugged
// in holds the embedded image. Exit statuses: 0 done, 1 a unit without the
// image (--check-flash), 2 wrong arguments, 3 /dev/uhid cannot be used.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "bootloader/image/image_check.h"
#include "prog/prog.h"
#include "sim/unit_rack.h"
#include "uhid_bridge.h"
#include "util/worker_context.h"

namespace {

constexpr int WRITE_REQUEST = 4;
// How often the cable's state is looked at, as a USB hub reports a port's
// change on its status endpoint.
constexpr int CABLE_POLL_MS = 10;

int signal_fd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before any thread is made, so every thread inherits it and
    // only the descriptor takes the signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// First address in 0x0600..0xFFFF where the unit's flash differs from the
// embedded image, or -1.
long first_difference(const kavrin::FlatMemory& flash) {
    const auto image = commands::convert_dict_to_memory(prog::prog()).first;
    for (size_t a = 0x0600; a < image.size(); ++a)
        if (image[a] != flash[a]) return static_cast<long>(a);
    return -1;
}

// What each unit ended with; false when --check-flash finds one without
// the image.
bool report(std::vector<std::unique_ptr<uhid_unit::UhidBridge>>& devices, kavrin::sim::UnitRack& rack,
            bool check_flash) {
    bool all_good = true;
    for (size_t i = 0; i < rack.size(); ++i) {
        auto& unit = rack.unit(i);
        const long diff = first_difference(unit.flash());
        const char* mode = kavrin::sim::to_string(unit.mode());
        const size_t writes = unit.requests(WRITE_REQUEST).size();
        if (devices[i]->destroyed()) {
            std::printf("%s: unplugged; %zu write requests taken; flash %s\n", rack.id(i).c_str(), writes,
                        diff < 0 ? "holds the image" : "does not hold the image");
            continue;
        }
        if (diff < 0) {
            std::printf("%s: flash holds the image (0x0600..0xFFFF); %zu write requests taken; unit in %s\n",
                        rack.id(i).c_str(), writes, mode);
        } else {
            std::printf("%s: flash differs from the image at 0x%04lX; %zu write requests taken; unit in %s\n",
                        rack.id(i).c_str(), diff, writes, mode);
            if (check_flash) all_good = false;
        }
    }
    std::fflush(stdout);
    return all_good;
}

}  // namespace

int main(int argc, char** argv) {
    kavrin::WorkerContext context;
    CLI::App app{"Virtual units behind the kernel's HID stack (/dev/uhid), on the wall clock."};
    int units = 1;
    int unplug_write = 0;
    bool check_flash = false;
    app.add_option("--units", units, "Number of units (1 to 16), serial numbers KV000001, ...")->check(CLI::Range(1, 16));
    app.add_option("--unplug-write", unplug_write,
                   "Unit KV000001's cable comes out during its Nth write request (after 3 blocks of it)")
        ->check(CLI::Range(1, 100000));
    app.add_flag("--check-flash", check_flash,
                 "At the end, exit with status 1 unless every unit still plugged in holds the embedded image");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help ends with 0; wrong arguments with 2, as the console programs do.
        return app.exit(e) == 0 ? 0 : 2;
    }

    const int signals = signal_fd();
    if (signals < 0) {
        std::perror("Error: signalfd");
        return 3;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    kavrin::sim::UnitRack rack;
    kavrin::sim::UnitConfig config;
    config.hardware_id = static_cast<uint8_t>(prog::hw - 5000);
    config.revision = static_cast<uint8_t>(prog::rev);
    for (int i = 0; i < units; ++i) rack.add(config);
    if (unplug_write > 0) rack.unit(0).unplug_on_request(WRITE_REQUEST, unplug_write, 3);
    rack.plug_all();

    std::vector<std::unique_ptr<uhid_unit::UhidBridge>> devices;
    try {
        for (size_t i = 0; i < rack.size(); ++i) devices.push_back(std::make_unique<uhid_unit::UhidBridge>(rack.unit(i)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 3;
    }
    for (const auto& d : devices) std::printf("%s: uhid device 04d8:13a0 created\n", d->serial().c_str());
    std::printf("ready: %zu unit(s) served\n", devices.size());
    std::fflush(stdout);

    std::vector<pollfd> fds;
    for (const auto& d : devices) fds.push_back({d->fd(), POLLIN, 0});
    fds.push_back({signals, POLLIN, 0});
    while (true) {
        int n = poll(fds.data(), fds.size(), CABLE_POLL_MS);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("Error: poll");
            return 3;
        }
        if (fds.back().revents & POLLIN) break;
        for (size_t i = 0; i < devices.size(); ++i) {
            if (fds[i].revents & POLLIN) devices[i]->handle_event();
            if (devices[i]->follow_cable()) fds[i].fd = -1;  // poll skips it
        }
    }
    const bool good = report(devices, rack, check_flash);
    devices.clear();
    return good ? 0 : 1;
}
