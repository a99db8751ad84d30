// Fault-injection campaign: programs one virtual unit again and again while a
// random fault strikes each run, and checks after every run that the run told
// the truth and that the unit can still be upgraded.
//
//   campaign [--seed N] [--runs N] [--first K] [--only K] [--instant] [--keep-failures] [--logs DIR]
//
// Every run starts afresh, on a virtual clock of its own, with a new strict
// virtual unit at the line's real timing (factory flash), and draws its
// choices from the seed and its number alone: `--only K` replays run K
// exactly, and `--first K --runs N` runs K..K+N-1, so shards of a long
// campaign can run side by side. Each run's event trace has a digest; the
// campaign prints one digest over all of them, and one over the runs'
// console text, each the same for the same seed and runs on any machine
// under any load.
//
// Per run the world is drawn too: the bootloader's announcement (once and
// on each character heard, or repeating), the host's timing (exact,
// 15.625 ms timer ticks, or a 0..5 ms scheduling delay per wait), the host
// system's HID input buffer (32 reports, or unbounded) and the adapter's
// latency timer (16 ms, or none); the rest of the world is strict (longest
// flash times, the receiver that stops after an overrun).
// `--announcement strict|repeating` and `--host-timing exact|coarse|jitter`
// pin one of them.
//
// Per run the kind of run is drawn as well: the full run on a unit fresh
// from the factory, or the changed-blocks run on a unit that already holds
// the image, holds it with one block changed, or holds another image
// (everything changed). The clean run after a failure is of the same kind.
//
// Per run one fault (or none) is drawn: corrupted bytes or a dropped report
// on the bridge, a lost, late or refused bootloader reply, a burst of bytes
// at a wrong serial rate, the cable pulled at a random moment or on a chosen
// request, a reset of the processor, another host program holding the
// bridge, or a busy computer with a good unit: its first unlock replies
// come too late for the bootloader, or it takes the bridge's reports so
// slowly that a long reply overruns the bridge. Time-based faults strike at a random moment of the run, so every
// phase (link, entry, erase, write, read-back, start) is hit. While a run
// waits for the bridge, a "user" plugs the cable back after a while.
//
// After each run: the application area is compared with the image, the
// bootloader area with its first contents, and the unit's mode is looked at.
// After a failed run the user pulls and replugs the cable and a clean run
// follows, which must end programmed.
//
// Printed: runs, successes, failures by fault, by world, by kind of run and
// by where the run stopped, false successes (a success whose application
// area differs from the image or whose bootloader area changed), runs that
// changed 0x0000..0x05FF, clean runs after a failure that did not end
// programmed, and failed runs that leave a startable application (the
// unit, plugged in again, would start an application that is neither the
// one it held untouched nor the whole new image), and failed runs of a good
// unit (no fault, or only a busy computer). The last five must be 0; the
// exit status is 1 when they are not, 2 on a bad argument or a hung run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bootloader/devtools/program_unit.h"
#include "bootloader/protocol/commands.h"
#include "bootloader/image/image_check.h"
#include "bootloader/run/program_run.h"
#include "communication/hid_cookie.h"
#include "prog/prog.h"
#include "sim/virtual_unit.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"
#include "util/virtual_clock.h"

namespace {

using kavrin::Bytes;
using kavrin::FlatMemory;
using kavrin::ImageTable;
using kavrin::sim::Direction;
using kavrin::sim::UnitMode;
using kavrin::sim::VirtualUnit;

constexpr uint32_t APP_START = commands::APP_START;
constexpr int APP_BAUD = 115200;  // model 5047
constexpr int READ = 1, ERASE = 3, WRITE = 4, INFO = 0;
// A run longer than this (clock seconds) counts as hung.
constexpr double HANG_LIMIT = 900.0;

struct Options {
    std::string announcement;  // empty: drawn per run
    std::string host_timing;   // empty: drawn per run
    uint64_t seed = 1;
    int runs = 500;
    int first = 1;
    std::string logs = "campaign-logs";
    bool instant = false;        // the lenient, unpaced unit instead of the real timing
    bool keep_failures = false;  // the console of every failed run, not only of the bad ones
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "campaign: %s\nusage: campaign [--seed N] [--runs N] [--first K] [--only K] [--instant] "
                 "[--keep-failures] [--logs DIR] [--announcement strict|repeating] "
                 "[--host-timing exact|coarse|jitter]\n",
                 problem.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--instant" || arg == "--keep-failures") {
            (arg == "--instant" ? o.instant : o.keep_failures) = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value after " + arg);
        std::string value = argv[++i];
        try {
            size_t used = 0;
            if (arg == "--seed") {
                o.seed = std::stoull(value, &used);
            } else if (arg == "--runs") {
                o.runs = std::stoi(value, &used);
                if (o.runs < 1) usage("--runs must be at least 1");
            } else if (arg == "--first" || arg == "--only") {
                o.first = std::stoi(value, &used);
                if (o.first < 1) usage(arg + " must be at least 1");
                if (arg == "--only") o.runs = 1;
            } else if (arg == "--logs") {
                o.logs = value;
                used = value.size();
            } else if (arg == "--announcement") {
                if (value != "strict" && value != "repeating") usage("--announcement is strict or repeating");
                o.announcement = value;
                used = value.size();
            } else if (arg == "--host-timing") {
                kavrin::VirtualClock::HostTiming timing;
                uint64_t ignored = 0;
                if (value.find(':') != std::string::npos ||
                    !kavrin::VirtualClock::parse_host_timing(value, timing, ignored)) {
                    usage("--host-timing is exact, coarse or jitter");
                }
                o.host_timing = value;
                used = value.size();
            } else {
                usage("unknown argument " + arg);
            }
            if (used != value.size()) usage("not a number: " + value);
        } catch (const std::logic_error&) {
            usage("not a number: " + value);
        }
    }
    return o;
}

// ---- random choices --------------------------------------------------------------
class Dice {
public:
    explicit Dice(uint64_t seed) : rng_(seed) {}
    // 0..n-1
    uint64_t below(uint64_t n) { return rng_() % n; }
    int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1))); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
    uint8_t byte() { return static_cast<uint8_t>(rng_()); }

private:
    std::mt19937_64 rng_;
};

// ---- faults ---------------------------------------------------------------------
enum class Fault {
    None,
    CorruptToUnit,
    CorruptToHost,
    DropToUnit,
    DropToHost,
    DropReply,
    DelayReply,
    RefuseErase,
    RefuseWrite,
    WrongRateBurst,
    UnplugAtRandom,
    UnplugOnRequest,
    ResetAtRandom,
    OtherHost,
    LateUnlockReply,
    SlowReader,
    Count
};

// A good unit: nothing is wrong with it or its cable, only the computer is
// busy. Such a run must not fail.
bool good_unit(Fault f) { return f == Fault::None || f == Fault::LateUnlockReply || f == Fault::SlowReader; }

const char* name(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::CorruptToUnit: return "corrupted bytes to the unit";
        case Fault::CorruptToHost: return "corrupted bytes to the host";
        case Fault::DropToUnit: return "report to the unit dropped";
        case Fault::DropToHost: return "report to the host dropped";
        case Fault::DropReply: return "bootloader reply lost";
        case Fault::DelayReply: return "bootloader reply late";
        case Fault::RefuseErase: return "erase refused";
        case Fault::RefuseWrite: return "write refused";
        case Fault::WrongRateBurst: return "burst at a wrong rate";
        case Fault::UnplugAtRandom: return "unplugged at a random moment";
        case Fault::UnplugOnRequest: return "unplugged during a request";
        case Fault::ResetAtRandom: return "unit reset at a random moment";
        case Fault::OtherHost: return "bridge held by another host";
        case Fault::LateUnlockReply: return "busy host: unlock reply late";
        case Fault::SlowReader: return "busy host: reports taken slowly";
        case Fault::Count: break;
    }
    return "?";
}

// One drawn fault: what, when (clock seconds after the start of the run, for
// the time-based ones) and its parameters.
struct FaultPlan {
    Fault kind = Fault::None;
    double at = 0;
    int after_requests = -1;  // strike once the unit has served this many requests (-1: at `at`)
    int code = -1;
    int skip = 0;
    int times = 1;
    int amount = 1;   // bytes corrupted, bytes in a burst, blocks done before an unplug
    double delay = 0; // late reply; other host's hold; the user's replug
    int rate = 0;     // wrong rate of a burst
    bool to_unit = true;
};

FaultPlan draw_fault(Dice& dice, double run_length) {
    FaultPlan p;
    // About one run in eight goes without a fault.
    const auto pick = dice.below(8 * static_cast<uint64_t>(Fault::Count));
    p.kind = pick < 8 ? Fault::None : static_cast<Fault>(1 + dice.below(static_cast<uint64_t>(Fault::Count) - 1));
    p.at = dice.uniform(0.0, run_length);
    // Half of the time-based faults strike by traffic instead of by time, so
    // the short phases (erase, write, read-back) are hit as often as the
    // long waits of the link and the entry.
    if (dice.below(2) == 0) p.after_requests = dice.between(0, 110);
    const int codes[] = {INFO, ERASE, WRITE, READ};
    p.code = codes[dice.below(4)];
    // A full run makes 7 erase requests: the entry row, then six pieces.
    p.skip = p.code == WRITE ? dice.between(0, 47) : p.code == ERASE ? dice.between(0, 6) : dice.between(0, 2);
    p.times = dice.between(1, 4);
    p.amount = dice.between(1, 8);
    p.delay = dice.uniform(0.2, 6.0);
    const int rates[] = {4800, 9600, 57600, 115200};
    p.rate = rates[dice.below(4)];
    p.to_unit = dice.below(2) == 0;
    if (p.kind == Fault::CorruptToUnit || p.kind == Fault::CorruptToHost) p.amount = dice.between(1, 3);
    if (p.kind == Fault::WrongRateBurst) p.amount = dice.between(1, 64);
    if (p.kind == Fault::UnplugOnRequest) p.amount = dice.between(0, 40);
    if (p.kind == Fault::RefuseErase) p.code = ERASE;
    if (p.kind == Fault::RefuseWrite) p.code = WRITE;
    if (p.kind == Fault::LateUnlockReply) {
        // No more late replies than the entry tries again; 76 ms was seen
        // on a loaded machine, where the bootloader takes 20 ms.
        p.times = dice.between(1, commands::LATE_UNLOCK_RETRIES);
        p.delay = dice.uniform(0.03, 0.15);
    }
    // One report per 3..8 ms: a 16 KiB reply at 250000 baud overruns the
    // bridge's 4 KiB buffer, a 1 KiB one never does.
    if (p.kind == Fault::SlowReader) p.delay = dice.uniform(0.003, 0.008);
    return p;
}

// ---- images --------------------------------------------------------------------
struct Image {
    ImageTable table;
    FlatMemory memory{};
    size_t appsize = 0;
    std::string label;
};

Image make_image(ImageTable table, std::string label) {
    Image image;
    image.table = std::move(table);
    std::tie(image.memory, image.appsize) = commands::convert_dict_to_memory(image.table);
    image.label = std::move(label);
    return image;
}

// The embedded image with every application byte past its header changed, so
// it differs from the embedded one everywhere that matters.
Image embedded_variant() {
    ImageTable table = prog::prog();
    for (auto& [address, data] : table) {
        for (size_t i = 0; i < data.size(); ++i) {
            const uint32_t at = address + static_cast<uint32_t>(i);
            if (at >= APP_START + 16 && at <= 0xFFFF) data[i] ^= 0x5A;
        }
    }
    return make_image(std::move(table), "embedded, changed");
}

// A gap-free image of random size and content for the default unit (model
// 5047, revision 1): a reset jump, the header, then random bytes.
Image random_image(Dice& dice) {
    const size_t appsize = static_cast<size_t>(dice.between(16, static_cast<int>(commands::MAX_APPSIZE)));
    Bytes bytes(appsize);
    for (auto& b : bytes) b = dice.byte();
    bytes[0] = 0xEF;
    bytes[1] = 0x04;
    bytes[2] = 0xF0;
    bytes[3] = 0x03;
    bytes[4] = 47;
    bytes[5] = 1;
    ImageTable table;
    for (size_t at = 0; at < appsize; at += 16) {
        const size_t n = std::min<size_t>(16, appsize - at);
        table[static_cast<uint32_t>(APP_START + at)] = Bytes(bytes.begin() + static_cast<long>(at),
                                                             bytes.begin() + static_cast<long>(at + n));
    }
    return make_image(std::move(table), "random, " + std::to_string(appsize) + " bytes");
}

bool area_holds(const FlatMemory& flash, const Image& image) {
    const uint32_t end = commands::last_erase_address(image.appsize);
    return std::equal(image.memory.begin() + APP_START, image.memory.begin() + end, flash.begin() + APP_START);
}

bool boot_area_same(const FlatMemory& a, const FlatMemory& b) {
    return std::equal(a.begin(), a.begin() + APP_START, b.begin());
}

bool application_area_same(const FlatMemory& a, const FlatMemory& b) {
    return std::equal(a.begin() + APP_START, a.end(), b.begin() + APP_START);
}

// ---- kinds of run ----------------------------------------------------------------
// What the unit holds before a changed-blocks run.
enum class Held { Factory, Same, OneBlock, Other };

struct RunPlan {
    commands::RunKind kind = commands::RunKind::Full;
    Held held = Held::Factory;
    size_t block = 0;  // OneBlock: which block of the write list differs
    std::string name() const {
        switch (held) {
            case Held::Factory: return "full run, factory unit";
            case Held::Same: return "changed blocks, unit holds the image";
            case Held::OneBlock: return "changed blocks, one block changed";
            case Held::Other: return "changed blocks, everything changed";
        }
        return "?";
    }
};

// The bytes of the image's write list, from APP_START on.
Bytes write_list_bytes(const Image& image) {
    const auto blocks = commands::write_list(image.memory, image.appsize);
    return Bytes(image.memory.begin() + APP_START, image.memory.begin() + blocks.back().address + 1024);
}

// ---- the console of one run -----------------------------------------------------
// The console's writer thread runs on the wall clock, outside the virtual
// one, so what a run wrote reaches the sink at a moment of the host's
// choosing: each look at the text (and each clear) first writes out what is
// still queued, so that a run's text never depends on the host's load.
class RunConsole {
public:
    RunConsole() {
        kavrin::set_console_sink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            text_.append(text);
        });
    }
    ~RunConsole() { kavrin::set_console_sink(nullptr); }
    void clear() {
        kavrin::flush_console();
        std::lock_guard lock(mutex_);
        text_.clear();
    }
    std::string text() const {
        kavrin::flush_console();
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool contains(const char* needle) const {
        kavrin::flush_console();
        std::lock_guard lock(mutex_);
        return text_.find(needle) != std::string::npos;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Where a failed run stopped, from its console.
std::string stop_point(const RunConsole& console) {
    if (console.contains("Verify fail")) return "compare";
    if (console.contains("Read-back too short")) return "read-back";
    if (console.contains("cmd_write_flash: Error!")) return "write";
    if (console.contains("connect_bootloader: ERROR") || console.contains("not supported")) return "bootloader entry";
    return "other";
}

// ---- one run --------------------------------------------------------------------
struct Outcome {
    bool reported_success = false;
    // A failed run left an application that starts and is neither the
    // untouched one from before nor the whole new image.
    bool startable_leftover = false;
    bool flash_matches = false;
    bool started = false;
    bool boot_area_changed = false;
    bool disconnect_posted = false;
    double seconds = 0;
};

class Campaign {
public:
    explicit Campaign(const Options& options) : options_(options), dice_(options.seed) {}

    int run();

private:
    Outcome program(const Image& image, const FaultPlan& plan, commands::RunKind kind = commands::RunKind::Full);
    void load_held(const RunPlan& plan, const Image& image, const Image& other);
    void arm_before(const FaultPlan& plan);
    void strike(const FaultPlan& plan);
    void clear_faults();
    void replug();
    void keep_log(const std::string& name, const std::string& why);
    struct Totals;
    // Folds the last run's console text into the totals' console digest.
    void add_console(Totals& totals) const;

    // The world of one run: the announcement and the host's timing.
    struct World {
        bool repeating = false;
        kavrin::VirtualClock::HostTiming timing = kavrin::VirtualClock::HostTiming::Exact;
        bool unbounded_hid_buffer = false;
        bool no_latency_timer = false;
        std::string name() const {
            return std::string(repeating ? "repeating" : "strict") + " announcement, " +
                   kavrin::VirtualClock::to_string(timing) + " host timing, " +
                   (unbounded_hid_buffer ? "unbounded" : "32-report") + " HID buffer, " +
                   (no_latency_timer ? "no" : "16 ms") + " latency timer";
        }
    };
    World draw_world(kavrin::VirtualClock& clock);
    // A fresh unit, plugged in and in the link, at the line's real timing
    // (or instant with --instant).
    void new_unit(const World& world);
    void new_unit() { new_unit(World()); }
    void run_number(int k, const Image& embedded, const Image& variant, double run_length, Totals& totals);

    Options options_;
    Dice dice_;
    std::unique_ptr<VirtualUnit> unit_;
    FlatMemory boot_area_{};
    RunConsole console_;
    std::atomic<bool> in_run_{false};
};

void Campaign::arm_before(const FaultPlan& p) {
    switch (p.kind) {
        case Fault::DropReply: unit_->drop_replies(p.code, p.times, p.skip); break;
        case Fault::DelayReply: unit_->delay_replies(p.code, p.delay, p.times, p.skip); break;
        case Fault::RefuseErase:
        case Fault::RefuseWrite: unit_->refuse(p.code, p.times, p.skip); break;
        case Fault::UnplugOnRequest: unit_->unplug_on_request(p.code, p.skip + 1, p.amount); break;
        case Fault::OtherHost: unit_->bridge().hold_by_other_host({0xA5, 0x5A, 0x01, 0x02}); break;
        case Fault::LateUnlockReply: unit_->bridge().delay_unlock_replies(p.times, p.delay); break;
        case Fault::SlowReader: unit_->bridge().take_reports_every(p.delay); break;
        default: break;
    }
}

// A time-based fault at its moment.
void Campaign::strike(const FaultPlan& p) {
    auto& bridge = unit_->bridge();
    switch (p.kind) {
        case Fault::CorruptToUnit: bridge.corrupt_next(Direction::to_unit, static_cast<size_t>(p.amount)); break;
        case Fault::CorruptToHost: bridge.corrupt_next(Direction::to_host, static_cast<size_t>(p.amount)); break;
        case Fault::DropToUnit: bridge.drop_next_report(Direction::to_unit); break;
        case Fault::DropToHost: bridge.drop_next_report(Direction::to_host); break;
        case Fault::WrongRateBurst: {
            std::string burst;
            for (int i = 0; i < p.amount; ++i) burst.push_back(static_cast<char>(dice_.byte()));
            if (p.to_unit) {
                std::vector<kavrin::sim::LineByte> bytes;
                for (char c : burst) bytes.push_back({static_cast<uint8_t>(c), p.rate, kavrin::now()});
                unit_->firmware().receive_burst(bytes);
            } else {
                bridge.send_burst(burst, p.rate);
            }
            break;
        }
        case Fault::UnplugAtRandom: unit_->unplug(); break;
        case Fault::ResetAtRandom: unit_->firmware().reset(); break;
        case Fault::OtherHost: bridge.free_other_host(); break;  // its hold ends
        default: break;
    }
}

void Campaign::clear_faults() {
    unit_->clear_faults();
    unit_->bridge().free_other_host();
    unit_->bridge().corrupt_next(Direction::to_unit, 0);
    unit_->bridge().corrupt_next(Direction::to_host, 0);
    unit_->bridge().delay_unlock_replies(0, 0);
    unit_->bridge().take_reports_every(0);
}

// What a user does after a failure: pull the cable and plug it in again.
void Campaign::replug() {
    unit_->unplug();
    kavrin::sleep(0.5);
    unit_->plug();
}

void Campaign::keep_log(const std::string& name, const std::string& why) {
    std::string path = options_.logs + "/" + name + ".log";
    std::error_code ignored;
    std::filesystem::create_directories(options_.logs, ignored);
    std::ofstream file(path);
    file << why << "\n\n" << console_.text();
    std::fprintf(stderr, "campaign: %s; console kept in %s\n", why.c_str(), path.c_str());
}

Outcome Campaign::program(const Image& image, const FaultPlan& plan, commands::RunKind kind) {
    console_.clear();
    unit_->clear_requests();
    const FlatMemory held_before = unit_->flash();
    const size_t events_before = unit_->events().size();
    arm_before(plan);
    in_run_ = true;
    const double start = kavrin::now();

    // The fault's moment, and a user who plugs the cable back in when it is
    // out while the run waits for the bridge.
    kavrin::Thread helper([&] {
        bool struck = plan.kind == Fault::None;
        double unplugged_since = -1;
        const double replug_after = 0.3 + plan.delay / 3;
        while (in_run_) {
            const double t = kavrin::now() - start;
            const bool due = plan.kind == Fault::OtherHost ? t >= plan.delay
                             : plan.after_requests >= 0
                                 ? unit_->requests().size() >= static_cast<size_t>(plan.after_requests)
                                 : t >= plan.at;
            if (!struck && due) {
                strike(plan);
                struck = true;
            }
            if (!unit_->plugged()) {
                if (unplugged_since < 0) unplugged_since = t;
                if (t - unplugged_since >= replug_after) unit_->plug();
            } else {
                unplugged_since = -1;
            }
            if (t > HANG_LIMIT) {
                keep_log("hung", "a run did not end within " + std::to_string(HANG_LIMIT) + " s");
                std::_Exit(2);
            }
            kavrin::sleep(0.02);
        }
    });

    cmd::StatusQueue queue;
    Outcome o;
    o.reported_success = commands::program_unit(std::cref(image.table), false, &queue, true, APP_BAUD, std::nullopt,
                                                std::nullopt, kind);
    in_run_ = false;
    helper.join();
    o.seconds = kavrin::now() - start;
    while (auto code = queue.take(0)) o.disconnect_posted |= *code == cmd::USBDISCONNECT;

    const FlatMemory flash = unit_->flash();
    o.flash_matches = area_holds(flash, image);
    o.boot_area_changed = !boot_area_same(flash, boot_area_);
    o.startable_leftover = !o.reported_success && kavrin::sim::application_present(flash) && !o.flash_matches &&
                           !application_area_same(flash, held_before);
    // Started: the application came up after the run's last entry into the
    // bootloader. The record is used rather than the mode now, because the
    // cable may come out after the application has answered.
    const auto events = unit_->events();
    const auto last_of = [&](const char* what) {
        for (size_t i = events.size(); i > events_before; --i)
            if (events[i - 1] == what) return static_cast<long>(i - 1);
        return -1L;
    };
    o.started = last_of("application started") > last_of("unlocked") && last_of("unlocked") >= 0;
    clear_faults();
    return o;
}

struct Tally {
    int runs = 0, successes = 0, failures = 0;
};

struct Campaign::Totals {
    std::map<Fault, Tally> by_fault;
    std::map<std::string, Tally> by_world;
    std::map<std::string, Tally> by_run;
    std::map<std::string, int> by_stop;
    int successes = 0, failures = 0, false_successes = 0, boot_changed = 0, not_recovered = 0, startable = 0;
    int good_unit_failures = 0;
    int disconnects = 0, left_in_application = 0, unconfirmed = 0;
    uint64_t digest = 1469598103934665603ull;
    uint64_t events = 0;
    // Over every run's console text: the same for the same seed and runs,
    // as the trace's digest is.
    uint64_t console_digest = 1469598103934665603ull;
    uint64_t console_bytes = 0;
};

Campaign::World Campaign::draw_world(kavrin::VirtualClock& clock) {
    World w;
    using Timing = kavrin::VirtualClock::HostTiming;
    const bool repeating = dice_.below(2) == 1;
    const Timing timings[] = {Timing::Exact, Timing::Coarse, Timing::Jitter};
    const Timing timing = timings[dice_.below(3)];
    const uint64_t jitter_seed = dice_.below(1ull << 62);
    w.repeating = options_.announcement.empty() ? repeating : options_.announcement == "repeating";
    w.timing = timing;
    w.unbounded_hid_buffer = dice_.below(2) == 1;
    w.no_latency_timer = dice_.below(2) == 1;
    uint64_t ignored = 0;
    if (!options_.host_timing.empty()) kavrin::VirtualClock::parse_host_timing(options_.host_timing, w.timing, ignored);
    if (options_.instant) w = World{true, Timing::Exact, true, true};
    clock.set_host_timing(w.timing, jitter_seed);
    return w;
}

void Campaign::new_unit(const World& world) {
    unit_ = std::make_unique<VirtualUnit>();
    kavrin::sim::install_usb_in_link(*unit_);
    unit_->set_paced(!options_.instant);
    if (options_.instant) {
        unit_->set_leniency(kavrin::sim::Leniency::all());
    } else {
        kavrin::sim::Leniency world_leniency;
        world_leniency.repeating_announcement = world.repeating;
        world_leniency.unbounded_hid_input_buffer = world.unbounded_hid_buffer;
        world_leniency.no_latency_timer = world.no_latency_timer;
        unit_->set_leniency(world_leniency);
    }
    unit_->plug();
    boot_area_ = unit_->flash();
}

// The dice of run `k`: from the seed and the number alone.
uint64_t run_seed(uint64_t seed, int k) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(k);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 29);
}

uint64_t mix_byte(uint64_t digest, uint8_t byte) { return (digest ^ byte) * 1099511628211ull; }

uint64_t mix_digest(uint64_t digest, uint64_t value) {
    for (int i = 0; i < 8; ++i) digest = mix_byte(digest, static_cast<uint8_t>(value >> (8 * i)));
    return digest;
}

void Campaign::add_console(Totals& totals) const {
    // The process's bridge cookie is drawn at random and shows in some
    // lines; it is left out, as it does not steer the run.
    const auto& own = kavrin::hid_cookie();
    const std::string cookie = kavrin::format("(%d, %d, %d, %d)", own[0], own[1], own[2], own[3]);
    const std::string masked = "(cookie)";
    std::string text = console_.text();
    for (size_t at = text.find(cookie); at != std::string::npos; at = text.find(cookie, at + masked.size())) {
        text.replace(at, cookie.size(), masked);
    }
    for (unsigned char byte : text) totals.console_digest = mix_byte(totals.console_digest, byte);
    totals.console_bytes += text.size();
}

// Puts into the unit's flash, as a programmer would, what it holds before a
// changed-blocks run: the image, the image with one byte of one block
// changed, or `other` (a full run's unit keeps its factory contents).
void Campaign::load_held(const RunPlan& plan, const Image& image, const Image& other) {
    if (plan.held == Held::Factory) return;
    Bytes held = write_list_bytes(plan.held == Held::Other ? other : image);
    if (plan.held == Held::OneBlock) {
        const size_t at = plan.block * 1024 + static_cast<size_t>(dice_.below(1024));
        if (at < held.size()) held[at] ^= static_cast<uint8_t>(1 + dice_.below(255));
    }
    unit_->firmware().load_flash(APP_START, held);
}

void Campaign::run_number(int k, const Image& embedded, const Image& variant, double run_length, Totals& totals) {
    // A world of its own: clock, unit and dice.
    kavrin::VirtualClock clock;
    kavrin::ClockGuard clock_guard(clock);
    dice_ = Dice(run_seed(options_.seed, k));
    const World world = draw_world(clock);
    new_unit(world);

    // Alternate between images so that every run has something to change.
    Image random;
    const Image* image = &embedded;
    const int which = static_cast<int>(dice_.below(3));
    if (which == 1) image = &variant;
    if (which == 2) image = &(random = random_image(dice_));
    const FaultPlan plan = draw_fault(dice_, run_length);
    RunPlan run_plan;
    if (dice_.below(2) == 1) {
        run_plan.kind = commands::RunKind::Changed;
        run_plan.held = static_cast<Held>(1 + dice_.below(3));
        run_plan.block = static_cast<size_t>(dice_.below(commands::write_list(image->memory, image->appsize).size()));
    }
    load_held(run_plan, *image, image == &embedded ? variant : embedded);

    Outcome o = program(*image, plan, run_plan.kind);
    add_console(totals);
    Tally& t = totals.by_fault[plan.kind];
    Tally& w = totals.by_world[world.name()];
    Tally& r = totals.by_run[run_plan.name()];
    ++t.runs;
    ++w.runs;
    ++r.runs;
    (o.reported_success ? w.successes : w.failures) += 1;
    (o.reported_success ? r.successes : r.failures) += 1;
    const std::string label = "run " + std::to_string(k) + " (" + name(plan.kind) + ", " + image->label + ", " +
                              run_plan.name() + "; " + world.name() + ")";
    if (o.boot_area_changed) {
        ++totals.boot_changed;
        keep_log("run-" + std::to_string(k), label + ": the bootloader area changed");
        boot_area_ = unit_->flash();
    }
    if (o.reported_success) {
        ++totals.successes;
        ++t.successes;
        // A verified image is in place even when the unit did not confirm
        // its start; a success is false when the flash says otherwise.
        if (!o.flash_matches || o.boot_area_changed) {
            ++totals.false_successes;
            keep_log("run-" + std::to_string(k),
                     label + ": reported success but " +
                         (o.flash_matches ? "the bootloader area changed" : "the flash differs from the image"));
        }
        totals.unconfirmed += !o.started;
    } else {
        ++totals.failures;
        ++t.failures;
        if (good_unit(plan.kind)) {
            ++totals.good_unit_failures;
            keep_log("good-unit-" + std::to_string(k), label + ": a run of a good unit failed");
        }
        ++totals.by_stop[stop_point(console_)];
        totals.disconnects += o.disconnect_posted;
        totals.left_in_application += o.started;
        if (o.startable_leftover) {
            ++totals.startable;
            keep_log("startable-" + std::to_string(k), label + ": the failed run left an application that starts");
        }

        // The user pulls the cable, plugs it in and tries once more, cleanly.
        const std::string failed_console = console_.text();
        if (options_.keep_failures) keep_log("failed-" + std::to_string(k), label + ": failed");
        replug();
        Outcome again = program(*image, FaultPlan{}, run_plan.kind);
        add_console(totals);
        if (!again.reported_success || !again.flash_matches) {
            ++totals.not_recovered;
            keep_log("recovery-" + std::to_string(k),
                     label + ": the clean run after the failure did not end programmed\n\n--- the failed run:\n" +
                         failed_console + "\n--- the clean run:");
        }
        if (again.boot_area_changed) ++totals.boot_changed;
    }
    kavrin::sim::uninstall_from_link();
    unit_.reset();
    totals.digest = mix_digest(totals.digest, clock.digest());
    totals.events += clock.events();
}

int Campaign::run() {
    const Image embedded = make_image(prog::prog(), "embedded");
    const Image variant = embedded_variant();

    // A clean run first: it must pass, and its length sets the span in which
    // time-based faults strike.
    double run_length = 0;
    {
        kavrin::VirtualClock clock;
        kavrin::ClockGuard clock_guard(clock);
        new_unit();
        Outcome first = program(embedded, FaultPlan{});
        kavrin::sim::uninstall_from_link();
        unit_.reset();
        if (!first.reported_success || !first.flash_matches || !first.started) {
            keep_log("calibration", "the clean calibration run did not program the unit");
            return 1;
        }
        run_length = std::max(first.seconds, 1.0) * 1.2;
    }

    const auto wall_start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    Totals totals;
    const int last = options_.first + options_.runs - 1;
    for (int k = options_.first; k <= last; ++k) {
        if (k % 500 == 0) std::fprintf(stderr, "campaign: run %d\n", k);
        run_number(k, embedded, variant, run_length, totals);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    kavrin::set_console_sink(nullptr);

    auto print = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
    print(kavrin::format("seed %llu, runs %d..%d, %s unit on the virtual clock\n",
                         static_cast<unsigned long long>(options_.seed), options_.first, last,
                         options_.instant ? "instant, lenient" : "strict, real-timing"));
    print(kavrin::format("wall time %.1f s (%.1f ms per run), processor time %.1f s\n", wall,
                         1000 * wall / options_.runs, cpu));
    print(kavrin::format("trace digest %016llx over %llu events\n", static_cast<unsigned long long>(totals.digest),
                         static_cast<unsigned long long>(totals.events)));
    print(kavrin::format("console digest %016llx over %llu bytes\n",
                         static_cast<unsigned long long>(totals.console_digest),
                         static_cast<unsigned long long>(totals.console_bytes)));
    print(kavrin::format("runs                                   %6d\n", options_.runs));
    print(kavrin::format("successes                              %6d\n", totals.successes));
    print(kavrin::format("  of which the start was not confirmed %6d\n", totals.unconfirmed));
    print(kavrin::format("failures                               %6d\n", totals.failures));
    print("failures by fault (runs, successes, failures):\n");
    for (const auto& [fault, t] : totals.by_fault)
        print(kavrin::format("  %-36s %4d %4d %4d\n", name(fault), t.runs, t.successes, t.failures));
    print("runs by world (runs, successes, failures):\n");
    for (const auto& [world, t] : totals.by_world)
        print(kavrin::format("  %-92s %4d %4d %4d\n", world.c_str(), t.runs, t.successes, t.failures));
    print("runs by kind (runs, successes, failures):\n");
    for (const auto& [kind, t] : totals.by_run)
        print(kavrin::format("  %-44s %4d %4d %4d\n", kind.c_str(), t.runs, t.successes, t.failures));
    print("failures by where the run stopped:\n");
    for (const auto& [where, n] : totals.by_stop) print(kavrin::format("  %-36s %4d\n", where.c_str(), n));
    print(kavrin::format("failures that posted usbdisconnect     %6d\n", totals.disconnects));
    print(kavrin::format("failures with the new application up   %6d\n", totals.left_in_application));
    print(kavrin::format("false successes                        %6d\n", totals.false_successes));
    print(kavrin::format("runs that changed 0x0000..0x05FF       %6d\n", totals.boot_changed));
    print(kavrin::format("failures not repaired by a clean run   %6d\n", totals.not_recovered));
    print(kavrin::format("failed runs that leave a startable application %6d\n", totals.startable));
    print(kavrin::format("failed runs of a good unit (busy host)  %6d\n", totals.good_unit_failures));
    return totals.false_successes == 0 && totals.boot_changed == 0 && totals.not_recovered == 0 &&
                   totals.startable == 0 && totals.good_unit_failures == 0
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    Campaign campaign(options);
    return campaign.run();
}
