// Benchmark of several units at once, on the wall clock: the embedded image
// is programmed into one paced virtual unit alone, then into four at once
// (one worker each, as program --all does), and the program prints both
// times, their ratio (aim: at most 1.15) and the CPU time the process spent
// on each. Paced units take a real line's and flash's time, so the ratio
// shows what the workers cost each other beyond that.
//
//   kavrin-bench-multi [UNITS] [ROUNDS]   (defaults: 4 units, 1 round)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootloader/run/unit_runs.h"
#include "prog/prog.h"
#include "sim/unit_rack.h"
#include "util/console.h"

namespace {

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
    size_t succeeded = 0;
};

// Programs `units` paced virtual units at once, from plugged in to started.
Figures program_at_once(size_t units) {
    kavrin::sim::UnitRack rack;
    std::vector<commands::RunRequest> requests;
    for (size_t i = 0; i < units; ++i) {
        rack.add().set_paced(true);
        commands::RunRequest request;
        request.image = std::cref(prog::prog());
        request.app_baudrate = 115200;
        request.device = rack.id(i);
        request.link_wait = 10.0;
        if (units > 1) request.console_tag = "[" + rack.id(i) + "] ";
        requests.push_back(request);
    }
    kavrin::sim::install_rack_in_link(rack);
    rack.plug_all();

    Figures figures;
    const double cpu_start = cpu_seconds();
    const double start = wall();
    const auto runs = commands::program_all(requests);
    figures.seconds = wall() - start;
    figures.cpu = cpu_seconds() - cpu_start;
    for (const auto& run : runs) figures.succeeded += run.success ? 1 : 0;
    kavrin::sim::uninstall_from_link();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t units = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    if (units < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: kavrin-bench-multi [UNITS] [ROUNDS]\n");
        return 2;
    }
    // The runs' console lines are no part of the figures.
    kavrin::set_console_sink([](std::string_view) {});

    std::printf("Embedded image (model %d, version %d), paced virtual units, %d round(s)\n", prog::hw, prog::ver,
                rounds);
    std::printf("%-8s %10s %10s %10s %10s\n", "round", "1 unit s", "N units s", "ratio", "CPU N s");
    double worst = 0;
    bool all_ok = true;
    for (int round = 1; round <= rounds; ++round) {
        const Figures one = program_at_once(1);
        const Figures many = program_at_once(units);
        all_ok = all_ok && one.succeeded == 1 && many.succeeded == units;
        const double ratio = many.seconds / one.seconds;
        worst = std::max(worst, ratio);
        std::printf("%-8d %10.2f %10.2f %10.3f %10.2f\n", round, one.seconds, many.seconds, ratio, many.cpu);
        std::printf("         CPU of 1 unit: %.2f s (%.1f %% of one core); of %zu units: %.2f s (%.1f %% of one "
                    "core)\n",
                    one.cpu, 100 * one.cpu / one.seconds, units, many.cpu, 100 * many.cpu / many.seconds);
    }
    std::printf("%zu units at once against one alone: ratio %.3f (aim: at most 1.15)%s\n", units, worst,
                all_ok ? "" : "; NOT every run succeeded");
    return all_ok ? 0 : 1;
}
