// Benchmark of the programming run on the wall clock, against the virtual
// unit paced as a real line: bytes take 10 bits at the line rate, HID reports
// pass no faster than one per millisecond each way, and the flash takes
// ERASE_TIME_PER_BLOCK to erase and WRITE_TIME_PER_BLOCK to write a 64-byte
// block. It prints the measured time of program_unit, a lower bound (line
// time + flash time + the fixed pauses of the run), their ratio, how long a
// sleep of one byte's time lasts on this machine (the virtual line keeps a
// schedule, so such oversleeps are made up, not added up), the CPU time,
// and the CPU share of one core while init waits for a unit. Then the
// changed-blocks run on units that hold the image with one block changed,
// with nothing changed and with every block changed, each as a ratio of the
// full run. KAVRIN_BENCH_TRACE=1 prints the runs' console with times.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "bootloader/devtools/program_unit.h"
#include "bootloader/protocol/commands.h"
#include "sim/run_bound.h"
#include "bootloader/image/image_check.h"
#include "util/keys.h"
#include "bootloader/devtools/logger.h"
#include "bootloader/image/intelhex.h"
#include "bootloader/link/msg.h"
#include "bootloader/run/program_run.h"
#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"

namespace {

using kavrin::Bytes;
using kavrin::sim::Request;
using kavrin::sim::VirtualUnit;

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// How long a sleep of one byte's time (40 us at 250000 baud) lasts here: as
// long as the system's timer lets it. The virtual line sleeps until the next
// byte's due time and sends every byte already due, so this costs no time
// overall unless a single oversleep outlasts the line's idle gap.
double paced_byte_cost(int baud) {
    constexpr int N = 2000;
    const double t0 = wall();
    for (int i = 0; i < N; ++i) kavrin::sleep(kavrin::sim::byte_time(baud));
    return (wall() - t0) / N;
}


// What the unit holds from 0x0600 on before a changed-blocks run.
using Held = kavrin::Bytes;

// A run's wall time, and whether it succeeded.
struct Timed {
    bool ok = false;
    double elapsed = 0;
};

// One paced run of the embedded image against the unit in the link.
Timed timed_run(commands::RunKind kind) {
    std::optional<kavrin::ConsoleCapture> quiet;
    const double trace0 = wall();
    if (std::getenv("KAVRIN_BENCH_TRACE")) {
        kavrin::set_console_sink([trace0](std::string_view text) {
            std::fprintf(stderr, "%8.3f %.*s", wall() - trace0, static_cast<int>(text.size()), text.data());
        });
    } else {
        quiet.emplace();
    }
    const double t0 = wall();
    Timed timed;
    timed.ok = commands::program_unit(std::cref(prog::prog()), false, nullptr, true, 115200, std::nullopt,
                                      std::nullopt, kind);
    timed.elapsed = wall() - t0;
    if (!quiet) kavrin::set_console_sink(nullptr);
    return timed;
}

// The changed-blocks run against a fresh paced unit that holds `held`.
Timed changed_run(const Held& held) {
    VirtualUnit unit;
    unit.set_paced(true);
    unit.firmware().load_flash(commands::APP_START, held);
    kavrin::sim::install_usb_in_link(unit);
    unit.plug();
    const Timed timed = timed_run(commands::RunKind::Changed);
    kavrin::sim::uninstall_from_link();
    return timed;
}

void changed_benchmark(double full) {
    const kavrin::FlatMemory image = commands::convert_dict_to_memory(prog::prog()).first;
    const auto blocks = commands::write_list(image, commands::convert_dict_to_memory(prog::prog()).second);
    const Held same(image.begin() + commands::APP_START, image.begin() + blocks.back().address + 1024);
    Held one = same;
    one[20 * 1024 + 300] ^= 0x01;  // one byte of one block in the middle
    Held every = same;
    for (size_t i = 0; i < every.size(); ++i) {
        // The header's model and revision stay, so the run does not fall back.
        if (i != 4 && i != 5) every[i] ^= 0x5A;
    }
    struct Case {
        const char* what;
        const Held& held;
        double aim;
    };
    std::printf("changed-blocks run of the embedded image (%zu blocks), as a ratio of the full run\n", blocks.size());
    for (const Case& c : {Case{"one block changed", one, 0.40}, Case{"nothing changed", same, 0.30},
                          Case{"every block changed", every, 1.20}}) {
        const Timed timed = changed_run(c.held);
        std::printf("  %-22s %7.3f s  ratio %.3f (aim: at most %.2f)%s\n", c.what, timed.elapsed,
                    timed.elapsed / full, c.aim, timed.ok ? "" : "  FAILED");
    }
}

double run_benchmark() {
    VirtualUnit unit;
    unit.set_paced(true);
    kavrin::sim::install_usb_in_link(unit);
    unit.plug();
    const kavrin::FlatMemory image = commands::convert_dict_to_memory(prog::prog()).first;

    // KAVRIN_BENCH_TRACE=1: the run's console lines with their times on
    // standard error, to see where the time goes.
    const double cpu0 = cpu_seconds(RUSAGE_SELF), thread0 = cpu_seconds(RUSAGE_THREAD);
    const Timed full = timed_run(commands::RunKind::Full);
    const bool ok = full.ok;
    const double elapsed = full.elapsed;
    const double cpu_process = cpu_seconds(RUSAGE_SELF) - cpu0;
    const double cpu_thread = cpu_seconds(RUSAGE_THREAD) - thread0;
    const kavrin::bench::RunBound b = kavrin::bench::run_bound(unit, image);

    std::printf("programming run of the embedded image (%s)\n", ok ? "succeeded" : "FAILED");
    std::printf("  requests                 %zu\n", b.requests);
    std::printf("  line                     %zu bytes at %d baud, 10 bits each: %.3f s\n", b.line_bytes,
                commands::BOOTLOADER_BAUDRATE.get(), b.line_time);
    std::printf("  world                    %s\n", unit.firmware().leniency().describe().c_str());
    std::printf("  flash                    %zu blocks erased, %zu written, %.1f ms each (longest): %.3f s\n",
                b.erased_blocks, b.written_blocks, kavrin::sim::ERASE_TIME_PER_BLOCK * 1000, b.flash_time);
    std::printf("  fixed pauses             %.3f s\n", b.fixed_pauses);
    std::printf("  lower bound              %.3f s\n", b.bound);
    std::printf("  measured                 %.3f s\n", elapsed);
    std::printf("  ratio                    %.3f (aim: at most 1.05)\n", elapsed / b.bound);
    const double byte_cost = paced_byte_cost(commands::BOOTLOADER_BAUDRATE);
    std::printf("  sleep of one byte time   %.1f us here (line: %.1f us)\n", byte_cost * 1e6,
                kavrin::sim::byte_time(commands::BOOTLOADER_BAUDRATE) * 1e6);
    std::printf("  CPU, calling thread      %.3f s\n", cpu_thread);
    std::printf("  CPU, whole process       %.3f s (host and virtual unit)\n", cpu_process);
    kavrin::sim::uninstall_from_link();
    return elapsed;
}

// q once asked for; the loop's only way out.
class QuitKey final : public kavrin::KeySource {
public:
    bool kbhit() override { return quit; }
    int getch() override { return 'q'; }
    std::atomic<bool> quit{false};
};

struct LoopEnded {};

// The console of a development loop, gathered for the driver.
class Lines {
public:
    void add(std::string_view text) {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    size_t count(const std::string& needle) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
        return n;
    }
    // The time of the last "turn X s" line.
    double last_turn() const {
        std::lock_guard lock(mutex_);
        const size_t at = text_.rfind("; turn ");
        return at == std::string::npos ? -1 : std::stod(text_.substr(at + 7));
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// One development loop (changed-blocks runs) on a paced unit that holds the
// embedded image, its HEX file written anew with one byte changed per turn:
// the printed turn of each, from the file's change to the started
// application.
std::vector<double> development_turns(int turns) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("kavrin_bench_turn_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string hex = (folder / "app.hex").string();
    kavrin::ImageTable table = prog::prog();
    std::ofstream(hex, std::ios::binary) << intelhex::write_intelhex(table);

    VirtualUnit unit;
    unit.set_paced(true);
    const auto image = commands::convert_dict_to_memory(prog::prog());
    const auto blocks = commands::write_list(image.first, image.second);
    unit.firmware().load_flash(commands::APP_START,
                               Bytes(image.first.begin() + commands::APP_START,
                                     image.first.begin() + blocks.back().address + 1024));
    kavrin::sim::install_usb_in_link(unit);
    unit.plug();
    QuitKey key;
    msg::set_key_source(&key);
    msg::set_exit_handler([](int) { throw LoopEnded{}; });
    msg::set_log_folder((folder / "logs").string());
    Lines lines;
    kavrin::set_console_sink([&lines](std::string_view text) { lines.add(text); });

    std::vector<double> times;
    kavrin::Thread driver([&] {
        while (lines.count("app: uptime") < 1) kavrin::sleep(0.05);
        for (int turn = 1; turn <= turns; ++turn) {
            // One byte in the middle of the image, another value each turn.
            for (auto& [at, bytes] : table) {
                if (at <= 0x3000 && 0x3000 < at + bytes.size()) bytes[0x3000 - at] ^= static_cast<uint8_t>(turn);
            }
            std::ofstream(hex, std::ios::binary | std::ios::trunc) << intelhex::write_intelhex(table);
            while (lines.count("; turn ") < static_cast<size_t>(turn) &&
                   lines.count("The turn failed") == 0)
                kavrin::sleep(0.01);
            times.push_back(lines.last_turn());
            kavrin::sleep(0.5);  // the application logs again
        }
        key.quit = true;
    });
    try {
        commands::program_unit(hex, true, nullptr, true, 115200, std::nullopt, std::nullopt,
                               commands::RunKind::Changed);
    } catch (const LoopEnded&) {
    }
    driver.join();
    kavrin::set_console_sink(nullptr);
    msg::set_exit_handler(nullptr);
    msg::set_key_source(nullptr);
    msg::set_log_folder("");
    kavrin::sim::uninstall_from_link();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return times;
}

void development_turn_benchmark(double full) {
    // The first turn reads the unit's flash (nothing remembered yet); the
    // next ones confirm the image they verified with one CRC request.
    const std::vector<double> turns = development_turns(3);
    std::printf("development loop, one byte changed, from the file's change to the started application\n");
    for (size_t k = 0; k < turns.size(); ++k) {
        const bool remembered = k > 0;
        const double aim = remembered ? 0.15 : 0.30;
        std::printf("  turn %zu, %-22s %7.3f s  ratio %.3f (aim: at most %.2f)%s\n", k + 1,
                    remembered ? "image remembered" : "flash read", turns[k], turns[k] / full, aim,
                    turns[k] < 0 ? "  FAILED" : "");
    }
}

void wait_benchmark(double seconds) {
    VirtualUnit unit;
    kavrin::sim::install_usb_in_link(unit);
    double share = 0;
    {
        kavrin::ConsoleCapture quiet;
        kavrin::Thread waiter([] { msg::init(true); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // init under way
        const double cpu0 = cpu_seconds(RUSAGE_SELF), t0 = wall();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        share = (cpu_seconds(RUSAGE_SELF) - cpu0) / (wall() - t0);
        unit.plug();
        waiter.join();
        msg::close();
    }
    std::printf("waiting for a unit (init, no unit plugged in, %.1f s)\n", seconds);
    std::printf("  CPU share of one core    %.3f %% (aim: under 1 %%)\n", share * 100);
    kavrin::sim::uninstall_from_link();
}

}  // namespace

int main() {
    const double full = run_benchmark();
    changed_benchmark(full);
    development_turn_benchmark(full);
    wait_benchmark(4.0);
    return 0;
}
