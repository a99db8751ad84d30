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
        case UnitMode::Bootloader: return "bootloader";
        case UnitMode::BootloaderUnlocked: return "bootloader unlocked";
        case UnitMode::Application: return "application";
    }
    return "?";
}

UnitFirmware::UnitFirmware(UnitConfig config)
    : config_(config), memory_(factory_memory(config)) {
    thread_ = std::thread([this] { run(); });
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

void UnitFirmware::receive_from_host(uint8_t byte, int line_baud) {
    if (!powered_.load()) return;
    inputs_.put({Input::Kind::Byte, byte, line_baud});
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
        case Input::Kind::Byte: {
            UnitMode m = mode_.load();
            if (m != UnitMode::Bootloader && m != UnitMode::BootloaderUnlocked &&
                m != UnitMode::Application) {
                return;
            }
            // The UART samples the byte at its own rate.
            auto sampled = cross_rates(in.byte, in.baud, uart_rate_.load());
            if (!sampled) return;
            double t = kavrin::now();
            if (m == UnitMode::Application) {
                application_.receive(*sampled, t);
            } else {
                bootloader_.receive(*sampled, t);
                // The request may have started the application instead.
                UnitMode after = mode_.load();
                if (after == UnitMode::Bootloader || after == UnitMode::BootloaderUnlocked) {
                    mode_.store(bootloader_.unlocked() ? UnitMode::BootloaderUnlocked
                                                       : UnitMode::Bootloader);
                }
            }
            return;
        }
        case Input::Kind::PowerOn:
            if (!powered_.load()) return;  // already off again
            event("power on");
            if (held_.load()) {
                mode_.store(UnitMode::HeldInReset);
            } else {
                start_bootloader();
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
                start_bootloader();
            }
            return;
        case Input::Kind::Hold:
            if (powered_.load()) mode_.store(UnitMode::HeldInReset);
            return;
        case Input::Kind::Release:
            if (powered_.load() && !held_.load()) start_bootloader();
            return;
        case Input::Kind::Stop:
            return;
    }
}

void UnitFirmware::start_bootloader() {
    uart_rate_.store(UNIT_BOOTLOADER_BAUDRATE);
    mode_.store(UnitMode::Bootloader);
    bootloader_.reset(kavrin::now());
}

double UnitFirmware::poll_timers() {
    double t = kavrin::now();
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

void UnitFirmware::transmit(const std::string& bytes) {
    if (!powered_.load() || host_ == nullptr) return;
    int rate = uart_rate_.load();
    bool paced = paced_.load();
    for (char c : bytes) {
        if (!powered_.load()) return;
        // Paced, each byte leaves 10 bits after the one before it on the
        // line's schedule; a late wake-up is made up by the bytes after it.
        double due = paced ? tx_line_.book(tx_line_.next_start(kavrin::now()), byte_time(rate)) : 0;
        host_->send_to_host(static_cast<uint8_t>(c), rate);
        if (paced) {
            Timeline::sleep_until(due);
            tx_line_.came_back(kavrin::now());
        }
    }
}

void UnitFirmware::flash_busy(double seconds) {
    if (!paced_.load()) return;
    // Blocks erased or written one after another follow the flash's own
    // schedule, so oversleeps do not add up over a long erase.
    Timeline::sleep_until(flash_line_.book(flash_line_.next_start(kavrin::now()), seconds));
    flash_line_.came_back(kavrin::now());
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
    start_bootloader();
}

// ---- control -----------------------------------------------------------------------

void UnitFirmware::set_paced(bool paced) { paced_.store(paced); }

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
