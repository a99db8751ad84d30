#include "sim/unit_firmware.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/clock.h"

namespace kavrin::sim {
namespace {
constexpr double INFINITE = std::numeric_limits<double>::infinity();
// Longest sleep of the firmware's thread between looks at its timers.
constexpr double MAX_IDLE = 0.5;
}  // namespace

const char* to_string(UnitMode mode) {
    switch (mode) {
        case UnitMode::Off: return "off";
        case UnitMode::HeldInReset: return "held in reset";
        case UnitMode::Resetting: return "resetting";
        case UnitMode::Bootloader: return "bootloader";
        case UnitMode::BootloaderUnlocked: return "bootloader unlocked";
        case UnitMode::Application: return "application";
    }
    return "?";
}

UnitFirmware::UnitFirmware(UnitConfig config)
    : config_(config), memory_(factory_memory(config)) {
    thread_ = Thread([this] { run(); });
}

UnitFirmware::~UnitFirmware() { stop(); }

void UnitFirmware::stop() {
    if (!thread_.joinable()) return;
    inputs_.put({Input::Kind::Stop});
    thread_.join();
}

void UnitFirmware::attach_host(HostSide* host) {
    std::lock_guard lock(mutex_);
    host_ = host;
}

// ---- inputs ------------------------------------------------------------------------

void UnitFirmware::receive_burst(const std::vector<LineByte>& bytes) {
    if (!powered_.load() || bytes.empty()) return;
    inputs_.put({Input::Kind::Bytes, bytes});
}

void UnitFirmware::power(bool on) {
    // The power goes at once (a paced erase in progress sees it); the state
    // change follows on the firmware's thread, in order with the bytes.
    powered_.store(on);
    inputs_.put({on ? Input::Kind::PowerOn : Input::Kind::PowerOff});
}

void UnitFirmware::reset() { inputs_.put({Input::Kind::Reset}); }

void UnitFirmware::hold_in_reset(bool held) {
    held_.store(held);
    inputs_.put({held ? Input::Kind::Hold : Input::Kind::Release});
}

void UnitFirmware::run() {
    kavrin::ExactWaits exact;  // the unit's processor keeps its own time
    for (;;) {
        double timeout;
        {
            std::lock_guard lock(mutex_);
            timeout = std::clamp(next_wake_ - kavrin::now(), 0.0, MAX_IDLE);
        }
        auto in = inputs_.take(timeout);
        std::lock_guard lock(mutex_);
        if (in) {
            if (in->kind == Input::Kind::Stop) return;
            handle(*in);
        }
        next_wake_ = poll_timers();
    }
}

void UnitFirmware::handle(const Input& in) {
    switch (in.kind) {
        case Input::Kind::Bytes:
            for (const auto& b : in.bytes) receive_byte(b);
            return;
        case Input::Kind::PowerOn:
            if (!powered_.load()) return;  // already off again
            event("power on");
            if (held_.load()) {
                mode_.store(UnitMode::HeldInReset);
            } else {
                begin_reset(POWER_UP_TIME);
            }
            return;
        case Input::Kind::PowerOff:
            if (powered_.load()) return;  // already on again
            if (mode_.load() != UnitMode::Off) event("power off");
            mode_.store(UnitMode::Off);
            return;
        case Input::Kind::Reset:
            if (powered_.load() && !held_.load()) {
                event("reset");
                begin_reset(RESET_TIME);
            }
            return;
        case Input::Kind::Hold:
            if (powered_.load()) mode_.store(UnitMode::HeldInReset);
            return;
        case Input::Kind::Release:
            if (powered_.load() && !held_.load()) begin_reset(RESET_TIME);
            return;
        case Input::Kind::Stop:
            return;
    }
}

void UnitFirmware::receive_byte(const LineByte& in) {
    UnitMode m = mode_.load();
    if (m != UnitMode::Bootloader && m != UnitMode::BootloaderUnlocked && m != UnitMode::Application) return;
    if (paced_.load() && !leniency_.unbounded_receiver) {
        // A byte that arrives while the flash keeps the processor busy waits
        // in the receiver, which holds two; the rest are lost.
        if (in.arrival < stopped_until_) {
            ++bytes_lost_;  // the receiver stands still until the overrun is cleared
            return;
        }
        if (in.arrival < busy_until_) {
            if (receiver_fill_ >= RECEIVER_BYTES) {
                if (bytes_lost_++ == 0) event("receiver overrun");
                if (!leniency_.receiver_continues_after_overrun && m != UnitMode::Application) {
                    // Cleared when the bootloader looks for its next frame:
                    // once the busy request is served and answered.
                    stopped_until_ = std::max(busy_until_, tx_end_);
                }
                return;
            }
            ++receiver_fill_;
        } else {
            receiver_fill_ = 0;
        }
        cpu_now_ = std::max({cpu_now_, in.arrival, busy_until_});
    } else {
        cpu_now_ = kavrin::now();
    }
    // The UART samples the byte at its own rate.
    auto sampled = cross_rates(in.byte, in.baud, uart_rate_.load());
    if (!sampled) return;
    if (m == UnitMode::Application) {
        application_.receive(*sampled, cpu_now_);
    } else {
        bootloader_.receive(*sampled, cpu_now_);
        // The request may have started the application instead.
        UnitMode after = mode_.load();
        if (after == UnitMode::Bootloader || after == UnitMode::BootloaderUnlocked) {
            mode_.store(bootloader_.unlocked() ? UnitMode::BootloaderUnlocked : UnitMode::Bootloader);
        }
    }
}

void UnitFirmware::start_bootloader() {
    uart_rate_.store(UNIT_BOOTLOADER_BAUDRATE);
    mode_.store(UnitMode::Bootloader);
    double t = kavrin::now();
    cpu_now_ = busy_until_ = tx_end_ = t;
    receiver_fill_ = 0;
    stopped_until_ = -1;
    bootloader_.reset(t);
}

void UnitFirmware::begin_reset(double seconds) {
    if (leniency_.instant_restart || !paced_.load() || seconds <= 0) {
        start_bootloader();
        return;
    }
    mode_.store(UnitMode::Resetting);
    boot_at_ = kavrin::now() + seconds;
}

double UnitFirmware::poll_timers() {
    double t = kavrin::now();
    if (mode_.load() == UnitMode::Resetting) {
        if (t < boot_at_) return boot_at_;
        start_bootloader();
    }
    switch (mode_.load()) {
        case UnitMode::Bootloader:
        case UnitMode::BootloaderUnlocked:
            return bootloader_.poll(t);
        case UnitMode::Application:
            return application_.poll(t);
        default:
            return INFINITE;
    }
}

// ---- the boards ---------------------------------------------------------------------

double UnitFirmware::transmit(const std::string& bytes) {
    if (!powered_.load() || host_ == nullptr) return kavrin::now();
    const int rate = uart_rate_.load();
    if (!paced_.load()) {
        host_->send_burst(bytes, rate);
        return kavrin::now();
    }
    // The processor sends byte after byte at the line rate. A burst reaches
    // the host side when its last byte has arrived; the schedule runs on the
    // processor's time, so a late wake-up is made up by what follows.
    double start = std::max({tx_end_, cpu_now_, busy_until_});
    if (kavrin::now() - start > 0.002) start = kavrin::now();  // the line was idle
    for (size_t at = 0; at < bytes.size(); at += TX_BURST) {
        const std::string burst = bytes.substr(at, TX_BURST);
        tx_end_ = start + burst.size() * byte_time(rate);
        start = tx_end_;
        double ahead = tx_end_ - kavrin::now();
        if (ahead > 0) kavrin::sleep(ahead);
        if (!powered_.load()) return tx_end_;
        host_->send_burst(burst, rate);
    }
    return tx_end_;
}

void UnitFirmware::flash_busy(double seconds) {
    if (!paced_.load()) return;
    // Blocks erased or written one after another follow the processor's
    // own time, so oversleeps do not add up over a long erase.
    cpu_now_ = std::max(cpu_now_, busy_until_) + seconds;
    busy_until_ = cpu_now_;
    double ahead = busy_until_ - kavrin::now();
    if (ahead > 0) kavrin::sleep(ahead);
}

void UnitFirmware::wait(double seconds) { kavrin::sleep(seconds); }

FaultAction UnitFirmware::on_request(const Request& request) {
    FaultAction action;
    bool fired = false;
    for (auto& armed : faults_) {
        const RequestFault& f = armed.fault;
        if (f.code >= 0 && f.code != request.code) continue;
        ++armed.seen;
        if (fired || armed.seen <= f.skip || armed.hits >= f.times) continue;
        ++armed.hits;
        fired = true;
        action.delay = f.delay;
        action.blocks_done = f.blocks_done;
        switch (f.kind) {
            case RequestFault::Kind::DropReply: action.kind = FaultAction::Kind::DropReply; break;
            case RequestFault::Kind::DelayReply: action.kind = FaultAction::Kind::DelayReply; break;
            case RequestFault::Kind::Refuse: action.kind = FaultAction::Kind::Refuse; break;
            case RequestFault::Kind::Unplug: action.kind = FaultAction::Kind::Unplug; break;
        }
    }
    return action;
}

void UnitFirmware::lose_power() {
    powered_.store(false);
    mode_.store(UnitMode::Off);
    event("power lost");
    if (power_loss_handler_) power_loss_handler_();
}

void UnitFirmware::record(const Request& request) {
    std::lock_guard lock(record_mutex_);
    requests_.push_back(request);
}

void UnitFirmware::event(const std::string& what) {
    std::lock_guard lock(record_mutex_);
    events_.push_back(what);
}

bool UnitFirmware::ignore_unlock() {
    if (unlocks_to_ignore_ <= 0) return false;
    --unlocks_to_ignore_;
    return true;
}

void UnitFirmware::start_application() {
    uart_rate_.store(config_.app_baudrate());
    mode_.store(UnitMode::Application);
    application_.start(kavrin::now());
}

void UnitFirmware::restart_into_bootloader() {
    event("reset");
    begin_reset(RESET_TIME);
}

// ---- control -----------------------------------------------------------------------

void UnitFirmware::set_paced(bool paced) { paced_.store(paced); }

void UnitFirmware::set_leniency(const Leniency& leniency) {
    std::lock_guard lock(mutex_);
    leniency_ = leniency;
}

Leniency UnitFirmware::leniency() const {
    std::lock_guard lock(mutex_);
    return leniency_;
}

void UnitFirmware::add_fault(const RequestFault& fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back({fault});
}

void UnitFirmware::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    unlocks_to_ignore_ = 0;
}

void UnitFirmware::ignore_unlock(int times) {
    std::lock_guard lock(mutex_);
    unlocks_to_ignore_ = times;
}

void UnitFirmware::set_power_loss_handler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    power_loss_handler_ = std::move(handler);
}

void UnitFirmware::set_config(const UnitConfig& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
    // The bootloader image carries its version in its last two bytes.
    memory_.flash[BOOT_AREA_END - 2] = static_cast<uint8_t>(config.bootloader_version & 0xFF);
    memory_.flash[BOOT_AREA_END - 1] = static_cast<uint8_t>(config.bootloader_version >> 8);
}

// ---- inspection ----------------------------------------------------------------------

UnitConfig UnitFirmware::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

bool UnitFirmware::wait_for_mode(UnitMode mode, double timeout) const {
    double deadline = kavrin::now() + timeout;
    for (;;) {
        if (mode_.load() == mode) return true;
        if (kavrin::now() >= deadline) return false;
        kavrin::sleep(0.01);
    }
}

std::vector<Request> UnitFirmware::requests() const {
    std::lock_guard lock(record_mutex_);
    return requests_;
}

void UnitFirmware::clear_requests() {
    std::lock_guard lock(record_mutex_);
    requests_.clear();
}

std::vector<std::string> UnitFirmware::events() const {
    std::lock_guard lock(record_mutex_);
    return events_;
}

size_t UnitFirmware::count_events(const std::string& what) const {
    std::lock_guard lock(record_mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), what));
}

FlatMemory UnitFirmware::flash() const {
    std::lock_guard lock(mutex_);
    return memory_.flash;
}

Bytes UnitFirmware::read_flash(uint32_t address, size_t length) const {
    std::lock_guard lock(mutex_);
    size_t end = std::min<size_t>(FLAT_MEMORY_SIZE, address + length);
    if (address >= end) return {};
    return Bytes(memory_.flash.begin() + address, memory_.flash.begin() + static_cast<long>(end));
}

void UnitFirmware::load_flash(uint32_t address, const Bytes& data) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < data.size() && address + i < FLAT_MEMORY_SIZE; ++i) {
        memory_.flash[address + i] = data[i];
    }
}

Bytes UnitFirmware::eeprom() const {
    std::lock_guard lock(mutex_);
    return memory_.eeprom;
}

void UnitFirmware::load_eeprom(uint32_t address, const Bytes& data) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < data.size() && address + i < memory_.eeprom.size(); ++i) {
        memory_.eeprom[address + i] = data[i];
    }
}

}  // namespace kavrin::sim
